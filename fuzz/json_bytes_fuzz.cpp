// Byte strings in JSON: tagged objects decoded, and what decodes encodes back to the same value.
#include "fuzz_support.h"
#include "toolkit/json_bytes.h"
#include "toolkit/json_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::init();
    nlohmann::ordered_json decoded;
    try {
        decoded = toolkit::decode_bytes(toolkit::read_json(fuzz::text(data, size), toolkit::kMaxJsonDepth, true));
    } catch (const toolkit::JsonError&) {
        return 0;
    }
    try {
        if (toolkit::decode_bytes(toolkit::encode_bytes(decoded)) != decoded)
            fuzz::fail("byte strings change on the way through their JSON form");
    } catch (const std::exception& e) {
        fuzz::fail(std::string("a decoded value does not encode back: ") + e.what());
    }
    return 0;
}
