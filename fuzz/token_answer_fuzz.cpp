// The online service's token answer: all four fields read, or refused as a whole.
#include "fuzz_support.h"
#include "toolkit/json_reader.h"
#include "vorn/vorn_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::init();
    try {
        const vorn::TokenAnswer answer = vorn::read_token_answer(toolkit::read_json(fuzz::text(data, size)));
        if (answer.access_token.is_null() || answer.refresh_token.is_null() || answer.token_type.is_null())
            fuzz::fail("an answer missing a token was accepted");
    } catch (const frame::KolvraneError&) {
    }
    return 0;
}
