#pragma once
#include <mutex>
#include <string>

namespace app {

/// A connection test that runs at most once; later calls return the first result.
class InternetCheck {
public:
    InternetCheck(std::string host, int port, long long timeout_ms)
        : m_host(std::move(host)), m_port(port), m_timeout_ms(timeout_ms) {}
    /// Blocks every caller while the one check runs.
    bool check();

private:
    std::mutex m_lock;
    bool m_done = false;
    bool m_result = false;
    std::string m_host;
    int m_port;
    long long m_timeout_ms;
};

/// Once per process, against the host of the setting `INTERNET_CHECK_HOST` (port
/// `INTERNET_CHECK_PORT`, time-out `INTERNET_CHECK_TIMEOUT` seconds).
bool has_internet_connection();

/// Registers the check's fallbacks (the build's host, port 443, 3000 seconds).
void register_internet_check_fallbacks();

} // namespace app
