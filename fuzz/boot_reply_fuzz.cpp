// A device's answer header into the boot loader's reply, and the error text of any reply.
#include "fuzz_support.h"
#include "toolkit/json_reader.h"
#include "updater/hid_codes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::init();
    nlohmann::ordered_json answer;
    try {
        answer = toolkit::read_json(fuzz::text(data, size), toolkit::kMaxJsonDepth, true);
    } catch (const toolkit::JsonError&) {
        return 0;
    }
    const auto reply = updater::HidReply::from_answer(answer);
    updater::error_text(reply);
    if (reply && updater::HidReply::from_answer({{"header", reply->to_json()}}) != reply)
        fuzz::fail("a reply does not survive its header form");
    return 0;
}
