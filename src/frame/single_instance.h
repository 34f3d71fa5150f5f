#pragma once
// One Launcher per user login: a system-wide mark under a text identifier. On Windows the mark is
// the single count of a named semaphore; elsewhere it is an echo server answering on a pair of
// named pipes, found by asking it for an echo.
#include "platform/named_ipc.h"
#include "platform/os.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace frame {

inline constexpr int ECHO_CMD_TYPE = 3;
inline constexpr const char* ECHO_PIPE_IN = "_KOL_SRV_PING_IN_*&#$";
inline constexpr const char* ECHO_PIPE_OUT = "_KOL_SRV_PING_OUT_*&#$";

/// The file lock that makes probing and starting the echo server one step (POSIX systems).
std::string mark_lock_name(const std::string& identifier);
/// How long a start waits for another start's probe (about 1 second) before it goes on alone.
inline constexpr double kMarkLockTimeout = 10.0;

/// Request and reply pipe names of an identifier (the defaults without one).
std::string echo_pipe_in(const std::optional<std::string>& identifier);
std::string echo_pipe_out(const std::optional<std::string>& identifier);

/// Serves echo requests of one identifier on its own thread "EchoServer".
class EchoServer {
public:
    explicit EchoServer(const std::optional<std::string>& identifier);
    ~EchoServer();
    void start();
    /// Clears the running flag and closes both pipes, which ends a waiting receive.
    void stop();
    /// Waits up to `limit` for the thread; true when it ended.
    bool wait(std::chrono::duration<double> limit);
    bool running() const { return m_running; }

private:
    using Handler = std::function<std::string(const std::vector<std::string>&)>;
    void run();
    void serve_one();
    Handler* find_handler(const std::string& command);

    std::unique_ptr<platform::NamedPipe> m_in;
    std::unique_ptr<platform::NamedPipe> m_out;
    std::map<std::string, Handler> m_cache;
    std::atomic<bool> m_running{false};
    std::thread m_thread;
    std::future<void> m_done;
};

/// True when the identifier's echo server answers the right token within `timeout` seconds.
bool echo_srv_is_running(const std::optional<std::string>& identifier, double timeout = 1.0);

/// True when another process holds the mark; false when this process has just taken it.
bool already_running(const std::string& identifier);
/// True when some process holds the mark; never takes it.
bool check_sem(const std::string& identifier);
/// Gives the mark up early; failures are logged.
void del_sem(const std::string& identifier);
void del_mark(const std::string& identifier);

/// Fatal signals end the process at once with status -1; interrupt and quit run the exit
/// actions outside the signal context and end with status 0 (macOS and Linux).
void install_sig_handlers();

/// The Windows form of `already_running` over any semaphore implementation, so it runs here.
using SemaphoreOpener = std::function<std::unique_ptr<platform::NamedSemaphore>(
    const std::string& name, bool create, unsigned initial, unsigned max, bool may_release)>;
bool already_running_with_semaphore(const std::string& identifier, const SemaphoreOpener& open);
bool check_sem_with_semaphore(const std::string& identifier, const SemaphoreOpener& open);
void del_sem_with_semaphore(const std::string& identifier, const SemaphoreOpener& open);

} // namespace frame
