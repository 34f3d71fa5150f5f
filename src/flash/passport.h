#pragma once
// The passport: 256 bytes with a unit's identity that the programmer tools write into it.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

namespace flash {

inline constexpr const char* kPassportFileName = "passport.bin";
inline constexpr std::size_t kPassportSize = 256;

using Passport = std::array<std::uint8_t, kPassportSize>;

/// Device name (cut to 19 bytes on a character boundary), serial number (at most 16 bytes),
/// hardware version (at most 8 bytes) and the birth date in seconds since 1970, little-endian;
/// every other byte zero. frame::KolvraneError for a field that does not fit.
Passport make_passport(const std::string& device_name, const std::string& serial_number,
                       const std::string& hardware_version, std::uint32_t birth_date);

/// Writes it as "passport.bin" into `folder`; frame::KolvraneError when that fails.
void write_passport(const std::filesystem::path& folder, const Passport& passport);

} // namespace flash
