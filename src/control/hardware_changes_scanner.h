#pragma once
// Windows notices a device that restarted into another mode sooner when asked to rescan its
// hardware: while a firmware update waits for its device, "pnputil /scan-devices" runs in a loop.
// Other systems need nothing: start and stop do nothing there.
#include "toolkit/singleton.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace control {

class HardwareChangesScanner : public toolkit::Singleton<HardwareChangesScanner> {
public:
    HardwareChangesScanner() = default;
    ~HardwareChangesScanner();

    /// Starts the scanning thread unless it runs.
    void start(double interval_secs = 5.0);
    /// Ends the thread and waits for it.
    void stop();
    bool running() const;

private:
    void run(double interval_secs);

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_running = false;
    std::thread m_thread;
};

} // namespace control
