#pragma once
// The ports the servers of this process hand out: 2020 to 2051, first free first.
#include "frame/errors.h"

#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace net {

class PortRangeManager {
public:
    static constexpr int kFirstPort = 2020;
    static constexpr int kEndPort = 2052; ///< one past the last port handed out

    PortRangeManager(int start = kFirstPort, int end = kEndPort);

    /// Marks and returns the first free port; KolvraneError "No more ports available. All are
    /// used" when none is free.
    int get_unused();
    void set_used(int port);
    void clear_used(int port);
    bool is_used(int port) const;
    /// How many ports are free now.
    std::size_t unused_count() const;
    int start() const { return m_start; }
    /// One past the last port handed out.
    int end() const { return m_end; }
    /// Whether the port lies from start to end inclusive.
    bool port_is_in_range(int port) const;
    /// The ports a server starting at `port` may try: (port, end). KolvraneError for a port
    /// outside the range.
    std::pair<int, int> get_range_from(int port) const;

private:
    int m_start;
    int m_end;
    mutable std::recursive_mutex m_mutex;
    std::vector<bool> m_used; // in port order
};

/// The range shared by every server of the process.
PortRangeManager& port_range_manager();

} // namespace net
