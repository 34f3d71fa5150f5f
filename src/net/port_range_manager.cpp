#include "net/port_range_manager.h"

#include <algorithm>

namespace net {

PortRangeManager::PortRangeManager(int start, int end)
    : m_start(start), m_end(end), m_used(static_cast<std::size_t>(std::max(0, end - start)), false) {}

int PortRangeManager::get_unused() {
    std::lock_guard lock(m_mutex);
    for (std::size_t i = 0; i < m_used.size(); ++i) {
        if (!m_used[i]) {
            m_used[i] = true;
            return m_start + static_cast<int>(i);
        }
    }
    throw frame::KolvraneError("No more ports available. All are used");
}

void PortRangeManager::set_used(int port) {
    std::lock_guard lock(m_mutex);
    // Ports outside the range are ignored, which keeps the index valid: with 2020 to 2052, port
    // 2051 sets flag 31 and 2052 sets none.
    if (port >= m_start && port < m_end)
        m_used[static_cast<std::size_t>(port - m_start)] = true;
}

void PortRangeManager::clear_used(int port) {
    std::lock_guard lock(m_mutex);
    if (port >= m_start && port < m_end)
        m_used[static_cast<std::size_t>(port - m_start)] = false;
}

bool PortRangeManager::is_used(int port) const {
    std::lock_guard lock(m_mutex);
    return port >= m_start && port < m_end && m_used[static_cast<std::size_t>(port - m_start)];
}

std::size_t PortRangeManager::unused_count() const {
    std::lock_guard lock(m_mutex);
    return static_cast<std::size_t>(std::count(m_used.begin(), m_used.end(), false));
}

bool PortRangeManager::port_is_in_range(int port) const {
    return port >= m_start && port <= m_end;
}

std::pair<int, int> PortRangeManager::get_range_from(int port) const {
    if (!port_is_in_range(port))
        throw frame::KolvraneError("PortRangeManager Given port is not in the managed range!");
    return {port, m_end};
}

PortRangeManager& port_range_manager() {
    // Never deleted, so it stays usable while static objects are destroyed.
    static auto* manager = new PortRangeManager();
    return *manager;
}

} // namespace net
