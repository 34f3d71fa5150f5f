/*
 * Answers whether the configured host can be reached, remembering the result so that repeated
 * questions rarely cost a connection. Success is final, while a failure is reused until the retry
 * period has passed. The lock is held during the probe, so waiting callers get the fresh result
 * instead of probing again.
 */
#include "app/internet.h"

#include "frame/locations.h"
#include "frame/log.h"
#include "frame/settings.h"
#include "platform/tcp_probe.h"

namespace app {

InternetCheck::InternetCheck(std::string host, int port, long long timeout_ms, Probe probe, Clock clock)
    : m_host(std::move(host)), m_port(port), m_timeout_ms(timeout_ms),
      m_probe(probe ? std::move(probe) : Probe(platform::tcp_probe)),
      m_clock(clock ? std::move(clock) : Clock(std::chrono::steady_clock::now)) {}

bool InternetCheck::check() {
    std::lock_guard lock(m_lock);
    if (m_connected)
        return true;
    // With a failure at 100 s, a call at 129 s answers false without probing and one at 130 s
    // probes again.
    if (m_failed_at && m_clock() - *m_failed_at < retry_after)
        return false;
    auto failure = m_probe(m_host, m_port, m_timeout_ms);
    if (failure) {
        frame::i(*failure);
        // Read after the probe, so its time-out does not shorten the retry period.
        m_failed_at = m_clock();
        return false;
    }
    m_connected = true;
    return true;
}

void register_internet_check_fallbacks() {
    auto& s = settingskit::settings();
    s.setfallback("INTERNET_CHECK_HOST", frame::endpoints::internet_check_host);
    s.setfallback("INTERNET_CHECK_PORT", frame::endpoints::internet_check_port);
    s.setfallback("INTERNET_CHECK_TIMEOUT", 3);
}

bool has_internet_connection() {
    // Initialised once, even with concurrent first callers; later changes to these settings have
    // no effect. The fallbacks must be registered before the reads below.
    static InternetCheck check = [] {
        register_internet_check_fallbacks();
        auto& s = settingskit::settings();
        return InternetCheck(s.text("INTERNET_CHECK_HOST"),
                             static_cast<int>(s.integer("INTERNET_CHECK_PORT")),
                             static_cast<long long>(s.real("INTERNET_CHECK_TIMEOUT") * 1000));
    }();
    return check.check();
}

} // namespace app
