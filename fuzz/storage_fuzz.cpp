// Store files: the form is detected and read, or refused; whatever is read survives the binary
// form unchanged.
#include "frame/storage_formats.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::init();
    std::optional<frame::DecodedStorage> decoded;
    try {
        decoded = frame::decode_storage(fuzz::text(data, size));
    } catch (const std::exception& e) {
        fuzz::fail(std::string("decoding threw instead of refusing: ") + e.what());
    }
    if (!decoded)
        return 0;
    if (!decoded->entries.is_object())
        fuzz::fail("a store read as something other than a map");
    const auto again = frame::decode_storage(frame::encode_storage(decoded->entries, frame::StorageFormat::BINARY));
    if (!again || again->entries != decoded->entries)
        fuzz::fail("a store read does not survive its binary form");
    return 0;
}
