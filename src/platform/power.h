#pragma once
// System sleep and wake notifications. The decisions are pure functions, so the Windows and
// macOS behaviour is tested everywhere; the sources of the notifications are native adapters.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace platform {

enum class PowerEvent { None, Sleep, Wakeup };

// Windows: power broadcasts and their events (values published by the system).
inline constexpr unsigned kWmPowerBroadcast = 0x0218;
inline constexpr std::uintptr_t kPbtApmSuspend = 0x0004;
inline constexpr std::uintptr_t kPbtApmStandby = 0x0005;
inline constexpr std::uintptr_t kPbtApmResumeAutomatic = 0x0012;

/// The fields of a Windows window message, laid out as the system's MSG structure begins.
struct WindowsMessageView {
    void* hwnd;
    unsigned message;
    std::uintptr_t wparam;
    std::intptr_t lparam;
};

/// Which call a Windows window message asks for.
PowerEvent windows_power_event(unsigned message, std::uintptr_t wparam);

// macOS: IOKit power messages, compared after masking with 0xFFF.
inline constexpr unsigned kMacCanSystemSleep = 0x270;
inline constexpr unsigned kMacSystemWillSleep = 0x280;
inline constexpr unsigned kMacSystemHasPoweredOn = 0x300;

enum class PowerAnswer { None, Refuse, Allow };

struct MacPowerDecision {
    PowerAnswer answer; ///< given to the system first, so it never waits for the window
    PowerEvent event;   ///< then the window's call
};

/// Idle sleep is refused; a sleep that will happen is allowed, then reported; power-on is reported.
MacPowerDecision mac_power_decision(unsigned message_type);

/// A thread that listens for the system's power notifications (macOS: "PWR_MONITOR").
class PowerMonitor {
public:
    virtual ~PowerMonitor() = default;
    /// `callback` runs on the monitor's own thread.
    virtual void start(std::function<void(PowerEvent)> callback) = 0;
    virtual void stop() = 0;
};

/// The native side of a monitor thread (macOS: IOKit with a run loop). `open`, `run` and
/// `close` are called on the monitor thread only; `quit` from any thread.
class PowerLoop {
public:
    virtual ~PowerLoop() = default;
    /// Registers for the notifications; `deliver` takes each event. False when refused.
    virtual bool open(std::function<void(PowerEvent)> deliver) = 0;
    /// Serves notifications until `quit`; a `quit` that came first makes it return at once.
    virtual void run() = 0;
    virtual void quit() = 0;
    /// Deregisters and releases what `open` took.
    virtual void close() = 0;
};

/// The monitor thread around a PowerLoop. `stop` may come at any moment, also before the loop
/// runs and from the monitor thread itself (a callback that unregisters); it waits at most
/// `join_limit` for the thread and then leaves it to end on its own, owning everything it uses.
/// No event reaches the callback once `stop` has begun.
class ThreadedPowerMonitor : public PowerMonitor {
public:
    explicit ThreadedPowerMonitor(std::unique_ptr<PowerLoop> loop,
                                  std::chrono::milliseconds join_limit = std::chrono::seconds(2));
    ~ThreadedPowerMonitor() override;
    void start(std::function<void(PowerEvent)> callback) override;
    void stop() override;

private:
    struct State;
    std::shared_ptr<State> m_state;
    std::chrono::milliseconds m_join_limit;
};

/// The monitor of this system; none where the system has no such source (Windows delivers
/// its broadcasts to the window instead).
std::unique_ptr<PowerMonitor> make_power_monitor();

/// Windows: asks for the away-mode power-setting notification for a window; elsewhere nothing.
void register_window_power_notifications(void* native_window);

/// macOS: keeps the process out of App Nap for the rest of its life (a device update must not be
/// throttled while the window is hidden). True when done; elsewhere nothing to do and false.
bool disable_app_nap();

} // namespace platform
