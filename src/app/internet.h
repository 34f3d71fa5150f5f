#pragma once
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace app {

/// A connection test whose success holds for the rest of the process; a failure holds for
/// `retry_after`, so a Launcher started before the network was up finds it later.
class InternetCheck {
public:
    /// The failure text, or nothing when the connection was made.
    using Probe =
        std::function<std::optional<std::string>(const std::string& host, int port, long long timeout_ms)>;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::seconds retry_after{30};

    /// `probe` and `clock` default to a real TCP connection and the steady clock.
    InternetCheck(std::string host, int port, long long timeout_ms, Probe probe = {}, Clock clock = {});
    /// Blocks every caller while one check runs.
    bool check();

private:
    std::mutex m_lock;
    bool m_connected = false;
    std::optional<std::chrono::steady_clock::time_point> m_failed_at;
    std::string m_host;
    int m_port;
    long long m_timeout_ms;
    Probe m_probe;
    Clock m_clock;
};

/// Against the host of the setting `INTERNET_CHECK_HOST` (port `INTERNET_CHECK_PORT`, time-out
/// `INTERNET_CHECK_TIMEOUT` seconds); one check object per process.
bool has_internet_connection();

/// Registers the check's fallbacks (the build's host, port 443, 3 seconds).
void register_internet_check_fallbacks();

} // namespace app
