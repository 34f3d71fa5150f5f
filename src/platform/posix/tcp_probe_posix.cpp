/*
 * Checks that a TCP connection can be opened, then drops it without sending data. The addresses
 * found for the host are tried in turn; the first that connects ends the probe with no value,
 * otherwise the text of the last failure is returned.
 */
#include "platform/tcp_probe.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

std::optional<std::string> tcp_probe(const std::string& host, int port, long long timeout_ms) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0)
        return std::string("[Errno ") + std::to_string(rc) + "] " + ::gai_strerror(rc);
    std::string failure = "no address for " + host;
    // One deadline serves all addresses, and name lookup does not count: with 3000 ms, a first
    // address that takes 2000 leaves 1000 for the next.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (addrinfo* a = found; a; a = a->ai_next) {
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            failure = std::strerror(errno);
            continue;
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
        if (rc != 0 && errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // Kept at 0 or above, since a negative timeout would make poll wait without limit, and
            // capped to fit an int.
            int ready = ::poll(
                &p, 1, static_cast<int>(std::max<long long>(0, std::min<long long>(left.count(), 1 << 30))));
            if (ready == 0) {
                errno = ETIMEDOUT;
            } else {
                int err = 0;
                socklen_t len = sizeof err;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
                // A finished attempt may still have failed. The result goes into errno, where the
                // message below reads it.
                errno = err;
                rc = err == 0 ? 0 : -1;
            }
        }
        if (rc == 0) {
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
            ::freeaddrinfo(found);
            return std::nullopt;
        }
        failure = std::string("[Errno ") + std::to_string(errno) + "] " + std::strerror(errno);
        ::close(fd);
    }
    ::freeaddrinfo(found);
    return failure;
}

} // namespace platform
