// Windows adapter: Win32 and standard headers only.
#include "platform/tcp_probe.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>

namespace platform {

std::optional<std::string> tcp_probe(const std::string& host, int port, long long timeout_ms) {
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0)
        return std::string("WSAStartup failed");
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
        WSACleanup();
        return std::string("[WinError ") + std::to_string(rc) + "] name lookup failed";
    }
    std::optional<std::string> result = std::string("no address for ") + host;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (addrinfo* a = found; a && result; a = a->ai_next) {
        SOCKET s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (s == INVALID_SOCKET)
            continue;
        u_long nonblocking = 1;
        ioctlsocket(s, FIONBIO, &nonblocking);
        int rc = connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen));
        int err = rc == 0 ? 0 : WSAGetLastError();
        if (rc != 0 && err == WSAEWOULDBLOCK) {
            WSAPOLLFD p{s, POLLWRNORM, 0};
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            int ready = WSAPoll(
                &p, 1, static_cast<INT>(std::max<long long>(0, std::min<long long>(left.count(), 1 << 30))));
            if (ready == 0) {
                err = WSAETIMEDOUT;
            } else if (ready == SOCKET_ERROR) {
                err = WSAGetLastError(); // not a connection: SO_ERROR may well be 0
            } else {
                int len = sizeof err;
                getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
            }
        }
        if (err == 0) {
            shutdown(s, SD_BOTH);
            result.reset();
        } else {
            result = "[WinError " + std::to_string(err) + "] connection failed";
        }
        closesocket(s);
    }
    freeaddrinfo(found);
    WSACleanup();
    return result;
}

} // namespace platform
