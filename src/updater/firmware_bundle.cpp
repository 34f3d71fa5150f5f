/*
 * Loads a firmware bundle into memory in two passes over the ZIP, because the members can stand in
 * any order and are only read forwards. The first pass finds and parses the JSON description,
 * whose entries become parts without data; the second opens the file afresh and collects the bytes
 * of the listed members. Those bytes are then handed to the parts in the listed order. Declared
 * sizes serve only for early refusal, while the caps on the reads themselves enforce the limits.
 * Failures surface as BundleError, so a caller never gets a half-filled bundle.
 */
#include "updater/firmware_bundle.h"

#include "toolkit/json_bytes.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>

namespace updater {

namespace {

using Json = nlohmann::ordered_json;
constexpr const char* kInfoMember = "bundle_info";

struct ReaderDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
using Reader = std::unique_ptr<archive, ReaderDeleter>;

// libarchive may have no message set and then returns null, which must not reach the std::string
// constructor.
std::string archive_error(archive* a) {
    const char* text = archive_error_string(a);
    return text ? text : "unknown error";
}

/// Walks the members of a ZIP file; each member's data can be read once, up to a cap.
class ZipWalker {
public:
    // Both members are built before the body runs, so fail() can use them, and a throw from here
    // still frees the reader.
    explicit ZipWalker(const std::string& path) : m_path(path), m_reader(archive_read_new()) {
        if (!m_reader)
            throw BundleError("Cannot create an archive reader");
        archive_read_support_format_zip(m_reader.get());
        if (archive_read_open_filename(m_reader.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK)
            fail();
    }

    /// The next member's name; false at the end.
    bool next(std::string& name, std::int64_t& declared_size) {
        // The entry belongs to the reader and is overwritten by the next header, so name and size
        // are copied out at once.
        archive_entry* entry = nullptr;
        const int rc = archive_read_next_header(m_reader.get(), &entry);
        if (rc == ARCHIVE_EOF)
            return false;
        // A warning still leaves a usable entry; anything worse ends the walk with an exception.
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
            fail();
        const char* text = archive_entry_pathname(entry);
        name = text ? text : "";
        // An undeclared size becomes -1, which passes the callers' "larger than" checks and leaves
        // the decision to the cap in read().
        declared_size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : -1;
        return true;
    }

    /// The current member's data; none when it holds more than `cap` bytes.
    std::optional<std::vector<std::uint8_t>> read(std::int64_t cap) {
        std::vector<std::uint8_t> data;
        std::uint8_t buffer[64 * 1024];
        while (true) {
            const la_ssize_t n = archive_read_data(m_reader.get(), buffer, sizeof buffer);
            if (n < 0)
                fail();
            if (n == 0)
                return data;
            // Checked before the chunk is appended, so the vector never outgrows the cap. With a
            // cap of 100 and 60 bytes held, a chunk of 40 still fits and one of 41 gives none.
            if (static_cast<std::int64_t>(data.size()) + n > cap)
                return std::nullopt;
            data.insert(data.end(), buffer, buffer + n);
        }
    }

private:
    [[noreturn]] void fail() {
        throw BundleError("Cannot read the firmware bundle " + m_path + ": " + archive_error(m_reader.get()));
    }
    std::string m_path;
    Reader m_reader;
};

std::string too_large(std::int64_t limit) {
    return " is larger than the limit of " + std::to_string(limit) + " bytes";
}

// The first member of that name decides; later ones are not looked at.
Json read_info(const std::string& path, const BundleLimits& limits) {
    ZipWalker zip(path);
    std::string name;
    std::int64_t size = 0;
    while (zip.next(name, size)) {
        if (name != kInfoMember)
            continue;
        if (size > limits.max_info_size)
            throw BundleError("\"bundle_info\" of " + path + too_large(limits.max_info_size));
        auto data = zip.read(limits.max_info_size);
        if (!data)
            throw BundleError("\"bundle_info\" of " + path + too_large(limits.max_info_size));
        try {
            return toolkit::from_json(
                std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
        } catch (const std::exception& e) {
            throw BundleError("\"bundle_info\" of " + path + " is not valid JSON: " + e.what());
        }
    }
    throw BundleError("The firmware bundle " + path + " has no \"bundle_info\"");
}

// One entry of "bundle_objects", without its data yet.
Programmable describe_part(const Json& entry, std::size_t index, const std::string& path) {
    const std::string where = "entry " + std::to_string(index) + " of \"bundle_objects\" in " + path;
    if (!entry.is_object())
        throw BundleError(where + " is not an object");
    // Returns a reference into the entry, so the parsed JSON must outlive its use.
    auto member = [&](const char* key) -> const Json& {
        auto it = entry.find(key);
        if (it == entry.end())
            throw BundleError(where + " lacks \"" + key + "\"");
        return *it;
    };
    // Fractional numbers such as 3.0 are refused too. An unsigned 2^64-1 wraps to -1 and therefore
    // fails where negatives are barred.
    auto integer = [&](const char* key, bool non_negative) {
        const Json& value = member(key);
        if (!value.is_number_integer())
            throw BundleError(where + ": \"" + key + "\" must be an integer");
        // Wider unsigned values wrap; for "crc32" only the low 32 bits count anyway.
        const std::int64_t number = value.is_number_unsigned()
                                        ? static_cast<std::int64_t>(value.get<std::uint64_t>())
                                        : value.get<std::int64_t>();
        if (non_negative && number < 0)
            throw BundleError(where + ": \"" + key + "\" cannot be negative");
        return number;
    };
    Programmable part;
    const Json& name = member("obj_name");
    if (!name.is_string() || name.get<std::string>().empty())
        throw BundleError(where + ": \"obj_name\" must be a member name");
    part.name = name.get<std::string>();
    const std::int64_t type = integer("obj_type", true);
    if (type > 0xFFFF)
        throw BundleError(where + ": \"obj_type\" " + std::to_string(type) + " is no data type");
    part.type_ = static_cast<int>(type);
    part.revision = member("rev");
    // Negative values are let through here, so a checksum stored as a signed number is accepted.
    part.data_crc32 = crc32_from_stored(integer("crc32", false));
    // This is the size stated in the JSON; file_size is set later from the bytes actually read.
    part.data_size = integer("size", true);
    part.encrypted = true;
    return part;
}

} // namespace

FirmwareBundle FirmwareBundle::read(const std::string& path, const BundleLimits& limits) {
    const Json info = read_info(path, limits);
    if (!info.is_object())
        throw BundleError("\"bundle_info\" of " + path + " is not a JSON object");
    FirmwareBundle bundle;
    auto id = info.find("bundle_id");
    if (id == info.end() || !id->is_string())
        throw BundleError("\"bundle_info\" of " + path + " lacks the text \"bundle_id\"");
    bundle.bundle_id = id->get<std::string>();
    auto objects = info.find("bundle_objects");
    if (objects == info.end() || !objects->is_array())
        throw BundleError("\"bundle_info\" of " + path + " lacks the list \"bundle_objects\"");

    // A set, so that a member listed by several entries counts once; its size tells the second
    // pass when everything has been found.
    std::set<std::string> wanted;
    for (std::size_t k = 0; k < objects->size(); ++k) {
        bundle.parts.push_back(describe_part((*objects)[k], k, path));
        wanted.insert(bundle.parts.back().name);
    }

    // Second pass: the listed members' data (the first member of a name counts). The running
    // total caps every read, so no more than the limit is ever held.
    std::map<std::string, std::vector<std::uint8_t>> data;
    std::int64_t total = 0;
    const std::string together_too_large = "The parts of " + path +
                                           " together are larger than the limit of " +
                                           std::to_string(limits.max_total_size) + " bytes";
    ZipWalker zip(path);
    std::string name;
    std::int64_t size = 0;
    // The count is tested first, so the walk stops without reading another header once the last
    // wanted member is in.
    while (data.size() < wanted.size() && zip.next(name, size)) {
        if (!wanted.count(name) || data.count(name))
            continue;
        if (size > limits.max_part_size)
            throw BundleError("Part \"" + name + "\" of " + path + too_large(limits.max_part_size));
        // Never negative, since every earlier read was capped by the allowance of its time.
        const std::int64_t allowance = limits.max_total_size - total;
        if (size > allowance)
            throw BundleError(together_too_large);
        // The tighter limit wins. With the default limits and 200 MiB already read, 56 MiB remain,
        // so the cap is 56 and not 64 MiB.
        auto bytes = zip.read(std::min(limits.max_part_size, allowance));
        // The read reports only that the cap was passed, so the same comparison picks the message
        // for the limit that set it.
        if (!bytes)
            throw BundleError(allowance < limits.max_part_size
                                  ? together_too_large
                                  : "Part \"" + name + "\" of " + path + too_large(limits.max_part_size));
        total += static_cast<std::int64_t>(bytes->size());
        data.emplace(name, std::move(*bytes));
    }

    // A member listed twice is held twice: the limit counts the parts, not the members.
    std::int64_t listed_total = 0;
    // With the default limits, a 60 MiB member listed five times passes the second pass as 60 MiB
    // but is refused here at the fifth entry, with 300 MiB.
    for (Programmable& part : bundle.parts) {
        auto it = data.find(part.name);
        if (it == data.end())
            throw BundleError("The firmware bundle " + path + " lacks the member \"" + part.name +
                              "\" listed in \"bundle_objects\"");
        listed_total += static_cast<std::int64_t>(it->second.size());
        if (listed_total > limits.max_total_size)
            throw BundleError(together_too_large);
        // Copied rather than moved, because a later entry may name the same member.
        part.data = it->second;
        part.file_size = static_cast<std::int64_t>(part.data.size());
    }
    return bundle;
}

} // namespace updater
