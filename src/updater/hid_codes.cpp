/*
 * Converts the boot loader's answers between JSON and HidReply and words the failures for the
 * user. An answer of the wrong shape becomes an empty optional, which error_text reports like a
 * missing reply.
 */
#include "updater/hid_codes.h"

#include <cstdio>

namespace updater {

std::optional<HidReply> HidReply::from_answer(const nlohmann::ordered_json& answer) {
    if (!answer.is_object())
        return std::nullopt;
    auto header = answer.find("header");
    if (header == answer.end() || !header->is_object())
        return std::nullopt;
    HidReply reply;
    // One missing or non-integer field discards the whole answer, so a partly filled reply never
    // gets out.
    for (auto [key, field] : {std::pair{"cmd", &reply.cmd}, {"ext2", &reply.ext2}, {"ext3", &reply.ext3}}) {
        auto it = header->find(key);
        if (it == header->end() || !it->is_number_integer())
            return std::nullopt;
        *field = it->get<std::int64_t>();
    }
    return reply;
}

nlohmann::ordered_json HidReply::to_json() const {
    return {{"cmd", cmd}, {"ext2", ext2}, {"ext3", ext3}};
}

std::string hex_text(std::int64_t value) {
    char buffer[24];
    // Negating in unsigned arithmetic keeps the smallest int64 value well defined; -1 gives
    // magnitude 1 and prints as "-0x1".
    const unsigned long long magnitude =
        value < 0 ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    std::snprintf(buffer, sizeof buffer, "%s0x%llx", value < 0 ? "-" : "", magnitude);
    return buffer;
}

std::string error_text(const std::optional<HidReply>& reply) {
    if (!reply)
        return "No single response";
    if (reply->cmd == HID_ACK_UNKNOWN_CMD)
        return "Unknown request: ";
    // Empty text means that the reply reports no error.
    if (reply->cmd != HID_ACK_ERROR)
        return {};
    // In an error reply, ext2 is quoted as the request that failed and ext3 selects the reason.
    const std::string request = hex_text(reply->ext2);
    switch (reply->ext3) {
    case ERR_CODE_UNKNOWN:
        return "Unknown Error on request " + request;
    case ERR_CODE_CHECKSUM:
        return "Wrong checksum on request " + request;
    case ERR_CODE_INVALID_PAR1:
        return "Invalid ext2 on request " + request;
    case ERR_CODE_INVALID_PAR2:
        return "Invalid ext3 on request " + request;
    default:
        // Codes past the known ones (and any negative code) read as a lost request.
        return "Lost request " + request;
    }
}

} // namespace updater
