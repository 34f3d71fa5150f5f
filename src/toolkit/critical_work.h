#pragma once
// Work that must not be cut off by the process ending or relaunching: a firmware write leaves a
// device that no longer starts when it is interrupted. Exits and relaunches wait for it.
#include <string>
#include <vector>

namespace toolkit {

/// Marks critical work for its lifetime, unless the process is about to end or relaunch
/// (`admitted` false: the work must not begin). Any thread.
class CriticalWork {
public:
    explicit CriticalWork(std::string what);
    ~CriticalWork();
    CriticalWork(const CriticalWork&) = delete;
    CriticalWork& operator=(const CriticalWork&) = delete;

    bool admitted() const { return m_admitted; }

private:
    std::string m_what;
    bool m_admitted = false;
};

/// What critical work runs now, oldest first. Any thread.
std::vector<std::string> critical_work();
bool critical_work_running();
/// No new critical work is admitted from now on (the process is ending or relaunching), until
/// `reopen_critical_work`. Any thread.
void close_critical_work();
void reopen_critical_work();

/// How long an exit or a relaunch waits for a firmware write at most: far beyond the longest
/// write (every step of the boot-loader protocol has a bound of its own), yet a write that
/// hangs cannot keep the process for good.
inline constexpr double kCriticalWorkLimitSeconds = 1800;

/// Blocks until no critical work runs, at most `timeout` seconds; true when none runs. Logs once
/// what it waits for. Any thread.
bool wait_for_critical_work(double timeout = kCriticalWorkLimitSeconds);

} // namespace toolkit
