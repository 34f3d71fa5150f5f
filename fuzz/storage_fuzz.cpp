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
    // Compared by their binary forms: a NaN value is kept, but never equals itself.
    const std::string binary = frame::encode_storage(decoded->entries, frame::StorageFormat::BINARY);
    const auto again = frame::decode_storage(binary);
    if (!again || frame::encode_storage(again->entries, frame::StorageFormat::BINARY) != binary)
        fuzz::fail("a store read does not survive its binary form");
    return 0;
}
