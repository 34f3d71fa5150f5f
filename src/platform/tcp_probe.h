#pragma once
#include <optional>
#include <string>

namespace platform {

/// Opens a TCP connection to host:port within `timeout_ms` and shuts it down in both
/// directions. Returns the failure text, or nothing on success.
std::optional<std::string> tcp_probe(const std::string& host, int port, long long timeout_ms);

} // namespace platform
