#include "app/internet.h"

#include "frame/locations.h"
#include "frame/log.h"
#include "frame/settings.h"
#include "platform/tcp_probe.h"

namespace app {

bool InternetCheck::check() {
    std::lock_guard lock(m_lock);
    if (m_done)
        return m_result;
    auto failure = platform::tcp_probe(m_host, m_port, m_timeout_ms);
    if (failure)
        frame::i(*failure);
    m_result = !failure;
    m_done = true;
    return m_result;
}

void register_internet_check_fallbacks() {
    auto& s = settingskit::settings();
    s.setfallback("INTERNET_CHECK_HOST", frame::endpoints::internet_check_host);
    s.setfallback("INTERNET_CHECK_PORT", frame::endpoints::internet_check_port);
    s.setfallback("INTERNET_CHECK_TIMEOUT", 3000);
}

bool has_internet_connection() {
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
