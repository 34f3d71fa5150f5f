/*
 * Holds the portable parts of named IPC: the pipe header's byte layout, written and read back
 * here, and a polling wait driven by the caller's try and sleep functions.
 */
#include "platform/named_ipc.h"

#include <algorithm>
#include <cstring>

namespace platform {

std::string encode_pipe_message(int type, std::string_view payload) {
    std::string out(kPipeHeaderSize, '\0');
    const auto length = static_cast<std::uint32_t>(payload.size());
    std::memcpy(out.data(), &length, 4);
    // Only the low byte survives: type 258 is sent as 2, and -1 is decoded as 255.
    out[4] = static_cast<char>(static_cast<unsigned>(type) & 0xFFu);
    out.append(payload);
    return out;
}

std::pair<std::uint32_t, int> decode_pipe_header(std::string_view header) {
    std::uint32_t length = 0;
    std::memcpy(&length, header.data(), 4);
    return {length, static_cast<unsigned char>(header[4])};
}

bool polled_timed_wait(const std::function<bool()>& try_take, std::chrono::steady_clock::duration timeout,
                       const std::function<void(std::chrono::steady_clock::duration)>& sleep) {
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + timeout;
    auto delay = steady_clock::duration::zero();
    for (;;) {
        // Tried before the clock is checked, so a zero or negative timeout still gets one attempt.
        if (try_take())
            return true;
        const auto left = deadline - steady_clock::now();
        if (left <= steady_clock::duration::zero())
            return false;
        sleep(std::min({delay, duration_cast<steady_clock::duration>(milliseconds(20)), left}));
        delay += milliseconds(1);
    }
}

} // namespace platform
