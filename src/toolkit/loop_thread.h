#pragma once
// A background thread that calls one function over and over with a pause between rounds.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace toolkit {

class LoopThread {
public:
    /// `target` runs each round (arguments bound by the caller; nothing when empty); `name`
    /// defaults to "LoopThread #" and a process-wide counter; `interval` is the pause in seconds
    /// after each round (0: none).
    explicit LoopThread(std::function<void()> target = {}, std::string name = {}, double interval = 0.0);
    /// Stops the loop; a daemon thread is left to end by itself, any other is waited for.
    ~LoopThread();
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;

    /// Starts the thread (through frame::start_thread, so shutdown sees it). Once only.
    void start();
    /// The loop ends after the current round; a pause in progress is cut short.
    void stop();
    /// Waits for the thread to end, at most `timeout` seconds (none: no limit). True when it
    /// has ended (or never started).
    bool join(std::optional<double> timeout = 0.1);
    /// A daemon thread does not keep the process alive. Set before the object goes away.
    void set_daemon(bool daemon) { m_daemon = daemon; }
    bool daemon() const { return m_daemon; }

    bool stopped() const;
    bool is_alive() const;
    const std::string& name() const;
    double interval() const;
    /// The thread's description in log records.
    std::string describe() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
    std::thread m_thread;
    bool m_daemon = false;
};

} // namespace toolkit
