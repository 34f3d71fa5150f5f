/*
 * Writes a firmware bundle as a ZIP archive: write_firmware_bundle() puts the JSON from
 * bundle_info() first, adds the raw bytes of each part in the given order and passes the list to
 * write_zip(). Sizes and CRC-32 values come from the data unless a part states its own, which is
 * written unchecked, so a bundle can deliberately disagree with its contents.
 */
#include "sim_firmware_bundle.h"

#include "frame/errors.h"

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <limits>
#include <memory>

namespace devsim {

// zlib takes the length as a uInt, so larger buffers go in chunks with the running CRC carried
// over: with a 32-bit uInt, 5 GiB becomes 4294967295 and then 1073741825 bytes. Empty input gives
// 0.
std::uint32_t crc32_of(const std::uint8_t* data, std::size_t size) {
    uLong crc = crc32(0L, Z_NULL, 0);
    while (size > 0) {
        const uInt chunk = static_cast<uInt>(std::min<std::size_t>(size, std::numeric_limits<uInt>::max()));
        crc = crc32(crc, data, chunk);
        data += chunk;
        size -= chunk;
    }
    return static_cast<std::uint32_t>(crc);
}

std::uint32_t crc32_of(const std::vector<std::uint8_t>& data) {
    return crc32_of(data.data(), data.size());
}

nlohmann::ordered_json bundle_info(const std::string& bundle_id, const std::vector<BundlePart>& parts) {
    nlohmann::ordered_json objects = nlohmann::ordered_json::array();
    for (const BundlePart& p : parts)
        objects.push_back({{"obj_name", p.name},
                           {"obj_type", p.type},
                           {"rev", p.rev},
                           {"crc32", p.crc32 ? *p.crc32 : static_cast<std::int64_t>(crc32_of(p.data))},
                           {"size", p.size ? *p.size : static_cast<std::int64_t>(p.data.size())}});
    return {{"bundle_id", bundle_id}, {"bundle_objects", objects}};
}

void write_zip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& members) {
    struct WriterDeleter {
        void operator()(archive* a) const { archive_write_free(a); }
    };
    struct EntryDeleter {
        void operator()(archive_entry* e) const { archive_entry_free(e); }
    };
    std::unique_ptr<archive, WriterDeleter> writer(archive_write_new());
    // Always throws; the unique_ptrs then free the archive and the entry.
    auto fail = [&](const std::string& what) {
        const char* text = archive_error_string(writer.get());
        throw frame::KolvraneError("Cannot write " + path + " (" + what +
                                   "): " + (text ? text : "unknown error"));
    };
    if (archive_write_set_format_zip(writer.get()) != ARCHIVE_OK ||
        archive_write_open_filename(writer.get(), path.c_str()) != ARCHIVE_OK)
        fail("open");
    for (const auto& [name, contents] : members) {
        std::unique_ptr<archive_entry, EntryDeleter> entry(archive_entry_new());
        archive_entry_set_pathname(entry.get(), name.c_str());
        // The size must be set before the header is written, because libarchive limits the
        // member's data to it.
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(contents.size()));
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_perm(entry.get(), 0644);
        if (archive_write_header(writer.get(), entry.get()) != ARCHIVE_OK)
            fail(name);
        if (!contents.empty() && archive_write_data(writer.get(), contents.data(), contents.size()) !=
                                     static_cast<la_ssize_t>(contents.size()))
            fail(name);
    }
    // Closed explicitly because this writes the ZIP's central directory; the deleter would discard
    // an error from it.
    if (archive_write_close(writer.get()) != ARCHIVE_OK)
        fail("close");
}

void write_firmware_bundle(const std::string& path, const std::string& bundle_id,
                           const std::vector<BundlePart>& parts) {
    std::vector<std::pair<std::string, std::string>> members;
    members.emplace_back("bundle_info", bundle_info(bundle_id, parts).dump());
    for (const BundlePart& p : parts)
        members.emplace_back(p.name, std::string(p.data.begin(), p.data.end()));
    write_zip(path, members);
}

} // namespace devsim
