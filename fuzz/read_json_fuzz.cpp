// The protocols' JSON reader against the JSON library: what one accepts the other accepts with
// the same value, for every text within the depth limit.
#include "fuzz_support.h"
#include "toolkit/json_reader.h"

namespace {

using Json = nlohmann::ordered_json;

int depth(const Json& value) {
    int deepest = 0;
    if (value.is_structured())
        for (const Json& item : value)
            deepest = std::max(deepest, depth(item));
    return value.is_structured() ? deepest + 1 : 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::init();
    const std::string_view text = fuzz::text(data, size);
    // The library takes a NUL byte for the end of the text; JSON allows it nowhere, raw.
    const bool has_nul = text.find('\0') != std::string_view::npos;
    const Json library = has_nul ? Json(Json::value_t::discarded) : Json::parse(text, nullptr, false);
    const bool library_accepts = !library.is_discarded();
    try {
        const Json ours = toolkit::read_json(text);
        if (!library_accepts)
            fuzz::fail("accepted text the JSON library refuses");
        if (ours != library)
            fuzz::fail("read " + ours.dump() + " where the JSON library reads " + library.dump());
    } catch (const toolkit::JsonError& e) {
        if (library_accepts && depth(library) <= toolkit::kMaxJsonDepth)
            fuzz::fail(std::string("refused text the JSON library accepts: ") + e.what());
    }
    return 0;
}
