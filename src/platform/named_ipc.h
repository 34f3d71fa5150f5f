#pragma once
// Named operating-system objects through which processes of one user find each other:
// semaphores, mutexes, pipes carrying typed messages, and shared memory. Each kind has one
// interface; the factories return the implementation of the system the program runs on.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace platform {

/// A failure of a named object, with the system's error code when there is one.
class NamedIpcError : public std::runtime_error {
public:
    explicit NamedIpcError(const std::string& message, int code = 0)
        : std::runtime_error(message), m_code(code) {}
    int code() const noexcept { return m_code; }

private:
    int m_code;
};

/// A semaphore wait that ran out of time where the system reports it as an error.
class NamedSemaphoreException : public NamedIpcError {
public:
    using NamedIpcError::NamedIpcError;
};

class NamedSemaphore {
public:
    virtual ~NamedSemaphore() = default;
    /// Takes one count; waits without limit when `timeout` (seconds) is empty. True when
    /// taken, false when the time ran out or no count was available; empty when a signal
    /// interrupted the wait.
    virtual std::optional<bool> get(std::optional<double> timeout) = 0;
    /// Releases one count; false when the system refused it.
    virtual bool put() = 0;
    virtual void close() = 0;
};

class NamedMutex {
public:
    virtual ~NamedMutex() = default;
    /// True when owned (also after an abandoned wait), false on time-out.
    virtual bool acquire(std::optional<double> timeout) = 0;
    virtual void release() = 0;
    virtual void close() = 0;
    bool acquired = false;
};

struct PipeMessage {
    int type = 0;
    std::string payload;
};

class NamedPipe {
public:
    virtual ~NamedPipe() = default;
    virtual void send(int type, std::string_view payload) = 0;
    virtual PipeMessage recv() = 0;
    /// Ends the pipe; a receive or send waiting in another thread returns.
    virtual void close() = 0;
    /// A message that has not arrived whole this long after its first byte, or that announces
    /// more than `kMaxPipeMessage` bytes, is dropped with what is pending behind it, so junk
    /// cannot block the reader for good. No limit by default.
    void set_stall_timeout(std::optional<double> seconds) { m_stall_timeout = seconds; }

protected:
    std::optional<double> m_stall_timeout;
};

/// The largest payload a pipe message may announce.
inline constexpr std::uint32_t kMaxPipeMessage = 16u << 20;

class NamedSharedMem {
public:
    virtual ~NamedSharedMem() = default;
    virtual std::string read() = 0;
    virtual void write(std::string_view data) = 0;
};

/// An exclusive lock that the processes of the machine share through a file named `name` beside
/// the named pipes ("/tmp" on POSIX systems, the temporary folder on Windows). Held until the
/// object goes away; the system releases it when the process ends, so a crash leaves none.
class NamedFileLock {
public:
    virtual ~NamedFileLock() = default;
};

enum class SharedMemForm { SystemV, PosixObject };

std::unique_ptr<NamedSemaphore> open_named_semaphore(const std::string& name, bool create,
                                                     unsigned initial_count, unsigned max_count,
                                                     bool may_release = false);
std::unique_ptr<NamedMutex> open_named_mutex(const std::string& name, bool acquired);
std::unique_ptr<NamedPipe> open_named_pipe(const std::string& name, bool is_server);
std::unique_ptr<NamedSharedMem> open_named_shared_mem(const std::string& name, std::size_t size, bool create,
                                                      SharedMemForm form = SharedMemForm::SystemV);
/// Takes the lock of `name`, waiting up to `timeout` seconds; empty when another holder kept it
/// that long. NamedIpcError when the lock file cannot be opened.
std::unique_ptr<NamedFileLock> lock_named_file(const std::string& name, double timeout);
/// Removes the POSIX object form of a shared memory name.
void remove_named_shared_mem(const std::string& name);

/// Header and payload of one pipe message: 4-byte native-order length, 1-byte type (mod 256).
std::string encode_pipe_message(int type, std::string_view payload);
inline constexpr std::size_t kPipeHeaderSize = 5;
/// Length and type of a 5-byte header.
std::pair<std::uint32_t, int> decode_pipe_header(std::string_view header);

/// The timed wait of systems without one: try, then sleep the smaller of the growing delay,
/// 20 ms and the time left, until the deadline. `sleep` is injectable for tests.
bool polled_timed_wait(const std::function<bool()>& try_take, std::chrono::steady_clock::duration timeout,
                       const std::function<void(std::chrono::steady_clock::duration)>& sleep);

} // namespace platform
