/*
 * Builds a unit's identity as a fixed 256-byte block and writes it to a file. Fields are copied to
 * fixed offsets in a zeroed array, so unused bytes stay zero, and problems surface as exceptions.
 */
#include "flash/passport.h"

#include "frame/errors.h"
#include "platform/raw_file.h"

#include <cstring>

namespace flash {

namespace {

// A shorter text leaves the rest of its field zero; one that fills the field has no terminator.
void put_text(Passport& p, std::size_t offset, std::size_t size, const std::string& text, const char* what) {
    if (text.size() > size)
        throw frame::KolvraneError(std::string("The passport's ") + what + " is longer than " +
                                   std::to_string(size) + " bytes: " + text);
    std::memcpy(p.data() + offset, text.data(), text.size());
}

/// At most `size` bytes of `text`, never cutting a UTF-8 sequence.
std::string cut_utf8(const std::string& text, std::size_t size) {
    if (text.size() <= size)
        return text;
    std::size_t end = size;
    // text[end] is the first byte dropped; while it continues a character, the cut moves back.
    // With 18 ASCII letters and a two-byte character, end goes from 19 to 18 and the whole
    // character is left out.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

} // namespace

Passport make_passport(const std::string& device_name, const std::string& serial_number,
                       const std::string& hardware_version, std::uint32_t birth_date) {
    Passport p{};
    // Byte 19 is never written, so a zero always follows the name.
    put_text(p, 0, 19, cut_utf8(device_name, 19), "device name");
    put_text(p, 20, 16, serial_number, "serial number");
    put_text(p, 36, 8, hardware_version, "hardware version");
    // Lowest byte first: 0x01020304 is stored as 04 03 02 01 at offsets 44 to 47.
    for (int k = 0; k < 4; ++k)
        p[44 + k] = static_cast<std::uint8_t>(birth_date >> (8 * k));
    return p;
}

void write_passport(const std::filesystem::path& folder, const Passport& passport) {
    const std::string path = (folder / kPassportFileName).string();
    const std::string error = platform::replace_file(
        path, std::string_view(reinterpret_cast<const char*>(passport.data()), passport.size()), 0644);
    if (!error.empty())
        throw frame::KolvraneError("Cannot write " + path + ": " + error);
}

} // namespace flash
