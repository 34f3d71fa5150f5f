// POSIX named objects (Linux and macOS): semaphores, FIFOs and shared memory.
#include "platform/named_ipc.h"

#include "platform/diagnostics.h"
#include "platform/os.h"
#include "platform/posix/fd_options.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <semaphore.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace platform {

namespace {

// Code 2, for example, gives "[Errno 2] No such file or directory" on Linux.
std::string errno_text(int code) {
    return std::string("[Errno ") + std::to_string(code) + "] " + std::strerror(code);
}

// Used for the shared memory errors; a code without a case here becomes its decimal number.
std::string errno_name(int code) {
    switch (code) {
    case EACCES:
        return "EACCES";
    case EEXIST:
        return "EEXIST";
    case EINVAL:
        return "EINVAL";
    case ENFILE:
        return "ENFILE";
    case ENOENT:
        return "ENOENT";
    case ENOMEM:
        return "ENOMEM";
    case ENOSPC:
        return "ENOSPC";
    case EPERM:
        return "EPERM";
    case EIDRM:
        return "EIDRM";
    case EMFILE:
        return "EMFILE";
    default:
        return std::to_string(code);
    }
}

// ---------------------------------------------------------------- semaphore

class PosixSemaphore : public NamedSemaphore {
public:
    // The system stores no maximum with a semaphore, so `max` lives only in this object and `put`
    // applies the value given at this open. `initial` counts only when creating.
    PosixSemaphore(const std::string& name, bool create, unsigned initial, unsigned max) : m_max(max) {
        // O_EXCL makes an existing name fail with EEXIST instead of silently taking over its
        // current count; PosixMutex relies on that code.
        m_sem =
            create ? ::sem_open(name.c_str(), O_CREAT | O_EXCL, 0666, initial) : ::sem_open(name.c_str(), 0);
        if (m_sem == SEM_FAILED) {
            const int err = errno;
            if (err == EEXIST)
                throw NamedIpcError("A semaphore named " + name + " already exists", err);
            if (err == ENOENT)
                throw NamedIpcError("Cannot find semaphore named " + name, err);
            if (err == ENOSYS)
                throw NamedIpcError("No semaphore implementation on this system", err);
            throw NamedIpcError(errno_text(err), err);
        }
    }
    ~PosixSemaphore() override { close(); }

    // Picks the wait by `timeout`: none blocks, zero or less tries once, and a positive one waits
    // up to a deadline. The Linux and the untimed paths share the errno handling at the end.
    std::optional<bool> get(std::optional<double> timeout) override {
        int rc;
        if (!timeout) {
            rc = ::sem_wait(m_sem);
        } else if (*timeout <= 0) {
            rc = ::sem_trywait(m_sem);
        } else if (current_os() == Os::MacOS) {
            // No timed wait there: poll with a growing delay.
            auto span = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(*timeout));
            // Any failed try counts as not taken yet, an interrupted one included, so this path
            // never returns empty.
            return polled_timed_wait([this] { return ::sem_trywait(m_sem) == 0; }, span,
                                     [](auto d) { std::this_thread::sleep_for(d); });
        } else {
            timespec deadline{};
            ::clock_gettime(CLOCK_REALTIME, &deadline);
            // sem_timedwait wants an absolute real-time deadline with tv_nsec below one second, so
            // whole seconds are carried over. A 1.5 s timeout starting 0.7 s into a second gives
            // 2,200,000,000 ns: 2 s are added and 200,000,000 ns stay.
            const long long nanos = std::llround(*timeout * 1e9) + deadline.tv_nsec;
            deadline.tv_sec += static_cast<time_t>(nanos / 1000000000LL);
            deadline.tv_nsec = static_cast<long>(nanos % 1000000000LL);
            rc = ::sem_timedwait(m_sem, &deadline);
        }
        if (rc == 0)
            return true;
        // EAGAIN comes from the single try and ETIMEDOUT from the timed wait; both simply mean
        // that no count was taken.
        switch (errno) {
        case EAGAIN:
        case ETIMEDOUT:
            return false;
        case EINTR:
            return std::nullopt;
        default:
            throw NamedIpcError(errno_text(errno), errno);
        }
    }

    bool put() override {
        if (current_os() == Os::MacOS) {
            // With a maximum of 1, a count of 1 is taken and posted back to 1, while at 0 the try
            // fails and the post raises it to 1.
            if (m_max == 1)
                ::sem_trywait(m_sem); // keeps the value at most 1
            else
                report(2, "semaphore are broken on OSX, release might increase its maximal value");
        } else {
            // At the maximum the release is refused with an exception before posting: for a mutex,
            // whose maximum is 1, that happens when it is released while free.
            int value = 0;
            if (::sem_getvalue(m_sem, &value) == 0 && value >= static_cast<int>(m_max))
                throw NamedIpcError("released too many times");
        }
        if (::sem_post(m_sem) != 0)
            throw NamedIpcError(errno_text(errno), errno);
        return true;
    }

    void close() override {
        if (m_sem != SEM_FAILED && m_sem != nullptr) {
            if (::sem_close(m_sem) != 0)
                report(3, "Issue while closing semaphores");
            // Null marks the semaphore as closed, so a second close, or the destructor after an
            // explicit one, does nothing.
            m_sem = nullptr;
        }
    }

private:
    sem_t* m_sem = nullptr;
    unsigned m_max;
};

// The semaphore stands in for a mutex on these systems.
class PosixMutex : public NamedMutex {
public:
    // Creates the semaphore with count 1, meaning free, or opens it when another process was
    // first. An opened one keeps its present count, so a mutex held elsewhere stays held.
    PosixMutex(const std::string& name, bool take) {
        try {
            m_sem = std::make_unique<PosixSemaphore>(name, true, 1, 1);
        } catch (const NamedIpcError& e) {
            if (e.code() != EEXIST)
                throw;
            m_sem = std::make_unique<PosixSemaphore>(name, false, 1, 1);
        }
        // A signal can end even this unlimited wait; `acquired` then stays false, so read it
        // rather than assume ownership.
        if (take)
            acquire(std::nullopt);
    }
    bool acquire(std::optional<double> timeout) override {
        // An interrupted wait comes back empty and counts as not acquired.
        acquired = m_sem->get(timeout).value_or(false);
        return acquired;
    }
    void release() override {
        // When `put` throws, `acquired` keeps its old value.
        m_sem->put();
        acquired = false;
    }
    void close() override { m_sem->close(); }

private:
    std::unique_ptr<PosixSemaphore> m_sem;
};

// ---------------------------------------------------------------- file lock

class PosixFileLock : public NamedFileLock {
public:
    // Takes ownership of a descriptor that already holds the lock.
    explicit PosixFileLock(int fd) : m_fd(fd) {}
    ~PosixFileLock() override { ::close(m_fd); } // closing releases the lock

private:
    int m_fd;
};

// ---------------------------------------------------------------- pipe

class PosixPipe : public NamedPipe {
public:
    // Either side may come first: an existing FIFO is reused, and it stays in /tmp after this
    // object is gone.
    explicit PosixPipe(const std::string& name) : m_path("/tmp/" + name) {
        if (::mkfifo(m_path.c_str(), 0666) != 0 && errno != EEXIST)
            throw NamedIpcError(errno_text(errno) + ": '" + m_path + "'", errno);
        // Read and write access, so that opening never waits for the other side.
        m_fd = ::open(m_path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (m_fd < 0)
            throw NamedIpcError(errno_text(errno) + ": '" + m_path + "'", errno);
        disable_sigpipe(m_fd);
    }
    // No send or receive may still be running here, because each holds a reference to this object
    // through Busy. `close` only sets the flag; the descriptor goes in `release_fd`.
    ~PosixPipe() override {
        close();
        std::lock_guard lock(m_mutex);
        release_fd();
    }

    // Throws when the pipe is already closed at the start, but returns quietly when it is closed
    // while the message is being written.
    void send(int type, std::string_view payload) override {
        Busy busy(*this);
        const std::string message = encode_pipe_message(type, payload);
        size_t sent = 0;
        while (sent < message.size()) {
            if (!wait_ready(POLLOUT, "Can't write PIPE "))
                return;
            // 128 bytes lie below the size up to which POSIX keeps pipe writes atomic, so a chunk
            // is written whole or not at all. A 295-byte payload makes a 300-byte message, sent as
            // 128, 128 and 44.
            const size_t chunk = std::min<size_t>(128, message.size() - sent);
            ssize_t n = ::write(m_fd, message.data() + sent, chunk);
            // Another writer can use up the room between poll and write, so EAGAIN leads back to
            // waiting.
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (n <= 0)
                return;
            sent += static_cast<size_t>(n);
        }
    }

    PipeMessage recv() override {
        Busy busy(*this);
        // One clock covers header and payload. It is empty until the first bytes arrive, so
        // waiting on an idle pipe is not limited by the stall time-out.
        std::optional<std::chrono::steady_clock::time_point> started;
        std::string header = read_exactly(kPipeHeaderSize, started);
        if (header.size() < kPipeHeaderSize)
            throw NamedIpcError("pipe " + m_path + " closed while reading a message header");
        auto [length, type] = decode_pipe_header(header);
        // The size limit applies only with a stall time-out set; without one, any announced length
        // is awaited.
        if (m_stall_timeout && length > kMaxPipeMessage) {
            // Nothing in the stream marks where a message begins, so after a refused header the
            // bytes behind it cannot be told apart and are dropped too.
            discard_pending();
            throw NamedIpcError("pipe " + m_path + ": message of " + std::to_string(length) +
                                " bytes refused");
        }
        return {type, read_exactly(length, started)};
    }

    // Takes no lock and closes no descriptor. Running operations notice the flag at their next
    // check, within about 0.1 s when waiting; the last one closes the descriptor, or the
    // destructor does when none was running.
    void close() override { m_closed = true; }

private:
    // Keeps the descriptor open while an operation uses it; the last one out closes it.
    struct Busy {
        // The check and the count happen under one lock, so the descriptor cannot be released
        // between them. When this throws, the count is unchanged and ~Busy does not run.
        explicit Busy(PosixPipe& p) : pipe(p) {
            std::lock_guard lock(pipe.m_mutex);
            if (pipe.m_closed || pipe.m_fd < 0)
                throw NamedIpcError("pipe " + pipe.m_path + " is closed");
            ++pipe.m_busy;
        }
        ~Busy() {
            std::lock_guard lock(pipe.m_mutex);
            if (--pipe.m_busy == 0 && pipe.m_closed)
                pipe.release_fd();
        }
        PosixPipe& pipe;
    };

    // The caller must hold m_mutex. Setting -1 prevents a second close of a number the system may
    // have given to another file.
    void release_fd() {
        if (m_fd >= 0 && m_busy == 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }

    // Waits in 0.1-second slices; false once the pipe is closed. With `stalled_since`, a wait
    // beyond the stall time-out fails.
    bool wait_ready(short events, const char* error_text,
                    const std::chrono::steady_clock::time_point* stalled_since = nullptr) {
        while (!m_closed) {
            // Checked before each slice, so a stall is noticed up to about 0.1 s late.
            if (stalled_since && m_stall_timeout &&
                std::chrono::steady_clock::now() - *stalled_since >
                    std::chrono::duration<double>(*m_stall_timeout)) {
                discard_pending();
                throw NamedIpcError("pipe " + m_path + ": message cut short");
            }
            pollfd p{m_fd, events, 0};
            // `close` does not wake poll; the 100 ms limit is what lets a waiting thread see
            // m_closed.
            int rc = ::poll(&p, 1, 100);
            if (rc < 0 && errno == EINTR)
                continue;
            if (rc < 0 || (p.revents & (POLLERR | POLLNVAL)))
                throw NamedIpcError(error_text + std::to_string(m_fd));
            // Tested before POLLHUP, so bytes still in the pipe are read before a hang-up ends the
            // wait.
            if (p.revents & events)
                return true;
            if (p.revents & POLLHUP)
                return false;
        }
        return false;
    }

    // Reads `count` bytes, waiting in slices. A message that has not arrived whole within the
    // stall time-out of its first byte is dropped with everything pending behind it, so a sender
    // that dies half-way, or junk, cannot block the reader for good.
    std::string read_exactly(size_t count, std::optional<std::chrono::steady_clock::time_point>& started) {
        std::string out;
        // The announced length is not trusted with memory up front: at most 64 KiB is reserved,
        // and the string grows as bytes really arrive.
        out.reserve(std::min<size_t>(count, 1 << 16));
        char buf[4096];
        while (out.size() < count) {
            if (!wait_ready(POLLIN, "Can't read PIPE ", started ? &*started : nullptr))
                break;
            // Never asks for more than is missing, because the bytes after `count` belong to the
            // payload or to the next message.
            ssize_t n = ::read(m_fd, buf, std::min(sizeof buf, count - out.size()));
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (n <= 0)
                break;
            out.append(buf, static_cast<size_t>(n));
            // Set once, on the first bytes of the message; later reads must not restart it, or a
            // slow trickle would never time out.
            if (!started)
                started = std::chrono::steady_clock::now();
        }
        return out;
    }

    void discard_pending() {
        char buf[4096];
        // Ends because the descriptor is non-blocking: read fails on an empty pipe instead of
        // waiting.
        while (::read(m_fd, buf, sizeof buf) > 0) {
        }
    }

    std::string m_path;
    int m_fd = -1;
    // Atomic because `close` and `wait_ready` use it without m_mutex.
    std::atomic<bool> m_closed{false};
    std::mutex m_mutex;
    // Number of running sends and receives, guarded by m_mutex.
    int m_busy = 0;
};

// ---------------------------------------------------------------- shared memory

class SysVSharedMem : public NamedSharedMem {
public:
    SysVSharedMem(const std::string& name, std::size_t size, bool create) : m_size(size) {
        const std::string path = "/tmp/" + name;
        // ftok needs an existing file. Only its identity goes into the key, never its contents, so
        // truncating it loses nothing.
        int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0666);
        if (fd >= 0)
            ::close(fd);
        // The size's low byte goes into the key, with bit 0 set so that the project id is never 0:
        // 4096 gives 1 and 4098 gives 3. Processes that want the same segment should therefore
        // pass the same size.
        key_t key = ::ftok(path.c_str(), static_cast<int>(size & 0xFF) | 1);
        if (key == -1)
            throw NamedIpcError("Creating shared memory segment failed", errno);
        // Without IPC_EXCL, creating attaches to a segment that already exists under this key.
        int flags = 0666 | (create ? IPC_CREAT : 0);
        int id = -1;
        // Only ENOMEM is retried, at once and for three attempts in all; other errors end the
        // loop.
        for (int attempt = 0; attempt < 3; ++attempt) {
            id = ::shmget(key, size, flags);
            if (id >= 0 || errno != ENOMEM)
                break;
        }
        if (id < 0) {
            const int err = errno;
            throw NamedIpcError(
                (create ? "Could not create shared memory.\n" : "shmget() failed.\n") + errno_name(err), err);
        }
        void* at = ::shmat(id, nullptr, 0);
        if (at == reinterpret_cast<void*>(-1))
            throw NamedIpcError("Could not @ shared memory.\n" + errno_name(errno), errno);
        m_data = static_cast<char*>(at);
    }
    // Detaches only; the segment and its contents outlive this object.
    ~SysVSharedMem() override {
        if (m_data)
            ::shmdt(m_data);
    }
    // Returns the whole segment, including what lies behind the last written data.
    std::string read() override { return std::string(m_data, m_size); }
    void write(std::string_view data) override {
        // Longer data is cut so that the segment keeps its last byte.
        const size_t n = data.size() > m_size ? (m_size > 0 ? m_size - 1 : 0) : data.size();
        // In a 10-byte segment, 12 bytes are cut to 9, while exactly 10 are copied whole. Shorter
        // data leaves the old bytes behind it.
        std::memcpy(m_data, data.data(), n);
    }

private:
    char* m_data = nullptr;
    std::size_t m_size;
};

class PosixObjectSharedMem : public NamedSharedMem {
public:
    PosixObjectSharedMem(const std::string& name, std::size_t size, bool create) {
        const std::string object = "/psm_" + name;
        if (create) {
            ::shm_unlink(object.c_str());
            // The old name was just unlinked, so this is a new object; processes that mapped the
            // former one keep it and do not see this one. Mode 0600 limits access to the same
            // user.
            m_fd = ::shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
            if (m_fd >= 0 && ::ftruncate(m_fd, static_cast<off_t>(size)) != 0)
                throw NamedIpcError(errno_text(errno), errno);
            m_size = size;
        } else {
            // When opening, the size comes from the object itself and the `size` argument is not
            // used.
            m_fd = ::shm_open(object.c_str(), O_RDWR, 0600);
            struct stat st {};
            if (m_fd >= 0 && ::fstat(m_fd, &st) == 0)
                m_size = static_cast<size_t>(st.st_size);
        }
        if (m_fd < 0)
            throw NamedIpcError(errno_text(errno), errno);
        // mmap refuses a length of zero, so an empty object stays unmapped; `read` then gives an
        // empty string and `write` does nothing.
        if (m_size > 0) {
            void* at = ::mmap(nullptr, m_size, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, 0);
            if (at == MAP_FAILED)
                throw NamedIpcError(errno_text(errno), errno);
            m_data = static_cast<char*>(at);
        }
    }
    // The named object stays until remove_named_shared_mem unlinks it.
    ~PosixObjectSharedMem() override {
        if (m_data)
            ::munmap(m_data, m_size);
        if (m_fd >= 0)
            ::close(m_fd);
    }
    std::string read() override { return m_data ? std::string(m_data, m_size) : std::string(); }
    // Cuts longer data to the mapped size; shorter data leaves the old tail in place.
    void write(std::string_view data) override {
        if (m_data)
            std::memcpy(m_data, data.data(), std::min(data.size(), m_size));
    }

private:
    int m_fd = -1;
    char* m_data = nullptr;
    std::size_t m_size = 0;
};

} // namespace

std::unique_ptr<NamedSemaphore> open_named_semaphore(const std::string& name, bool create,
                                                     unsigned initial_count, unsigned max_count, bool) {
    return std::make_unique<PosixSemaphore>(name, create, initial_count, max_count);
}

std::unique_ptr<NamedMutex> open_named_mutex(const std::string& name, bool acquired) {
    return std::make_unique<PosixMutex>(name, acquired);
}

// The server flag has no effect here, since both sides open the same FIFO for reading and writing.
std::unique_ptr<NamedPipe> open_named_pipe(const std::string& name, bool) {
    return std::make_unique<PosixPipe>(name);
}

std::unique_ptr<NamedSharedMem> open_named_shared_mem(const std::string& name, std::size_t size, bool create,
                                                      SharedMemForm form) {
    if (form == SharedMemForm::PosixObject)
        return std::make_unique<PosixObjectSharedMem>(name, size, create);
    return std::make_unique<SysVSharedMem>(name, size, create);
}

// flock has no timed form, so a non-blocking try is polled; a timeout of 0 means one try. The lock
// belongs to this open of the file, so a second call in the same process competes like another
// process.
std::unique_ptr<NamedFileLock> lock_named_file(const std::string& name, double timeout) {
    const std::string path = "/tmp/" + name;
    // Without O_CREAT first: a sticky /tmp may refuse creating over another user's file.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT)
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        throw NamedIpcError(errno_text(errno) + ": '" + path + "'", errno);
    const auto span = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(timeout));
    const bool taken = polled_timed_wait([fd] { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }, span,
                                         [](auto d) { std::this_thread::sleep_for(d); });
    if (!taken) {
        ::close(fd);
        return nullptr;
    }
    // From here the returned object owns the descriptor and, with it, the lock.
    return std::make_unique<PosixFileLock>(fd);
}

// Removes only the name: existing mappings stay usable, and a missing name is ignored.
void remove_named_shared_mem(const std::string& name) {
    ::shm_unlink(("/psm_" + name).c_str());
}

} // namespace platform
