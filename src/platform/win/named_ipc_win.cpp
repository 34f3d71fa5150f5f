// Windows named objects: semaphores, mutexes, pipes and paging-file mappings.
// Win32 and standard headers only.
#include "platform/named_ipc.h"

#include "platform/diagnostics.h"

#include "platform/win/win_text.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

namespace platform {

using win::narrow;
using win::widen;

namespace {

// Implements named semaphores, mutexes, pipes, shared memory and file locks on Win32 handles. The
// functions at the end build the classes, Handle closes what they own, and system_error turns a
// failed call's code into a NamedIpcError. Semaphores, mutexes and mappings open in their
// constructors and throw there, while a pipe opens at its first send or recv and again after a
// close. A pipe message is a header and payload written in one piece; recv polls for a first byte,
// then reads both parts under one stall limit. An exception in recv closes the pipe.
NamedIpcError system_error(DWORD code = GetLastError()) {
    char* text = nullptr;
    // IGNORE_INSERTS is needed because some system texts hold placeholders such as %1 and no
    // arguments are passed. When no text is found the pointer stays null and the message is just
    // the code.
    FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                       FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, code, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
    std::string message = "[WinError " + std::to_string(code) + "] " + (text ? text : "");
    if (text)
        LocalFree(text);
    // System texts end in a line break, which would split a log line: code 5 gives "[WinError 5] "
    // and its text without the trailing CR and LF.
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
        message.pop_back();
    return NamedIpcError(message, static_cast<int>(code));
}

// Turns seconds into a Win32 wait time. No value waits without limit, zero or less only polls,
// 0.25 becomes 250, and 0.0004 rounds to 0 and so polls too.
DWORD milliseconds(std::optional<double> timeout) {
    if (!timeout)
        return INFINITE;
    return *timeout <= 0 ? 0 : static_cast<DWORD>(std::llround(*timeout * 1000));
}

// Sole owner of a kernel handle. Null and INVALID_HANDLE_VALUE both count as empty, because
// CreateFileW and CreateNamedPipeW report failure with the latter and the other creating calls
// here with null.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : m_h(h) {}
    ~Handle() { reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return m_h; }
    explicit operator bool() const { return m_h != nullptr && m_h != INVALID_HANDLE_VALUE; }
    HANDLE release() {
        HANDLE h = m_h;
        m_h = nullptr;
        return h;
    }
    // The argument is evaluated before the old handle is closed. An empty Handle makes no system
    // call here, so a caller can still read GetLastError for the call that produced h.
    void reset(HANDLE h = nullptr) {
        if (*this)
            CloseHandle(m_h);
        m_h = h;
    }

private:
    HANDLE m_h = nullptr;
};

// ---------------------------------------------------------------- semaphore

class WinSemaphore : public NamedSemaphore {
public:
    // With create, an existing semaphore of that name is opened and its counts stay as they are;
    // initial and max apply only to a new one. Without create, a missing name throws, and put
    // works only if may_release asked for the modify right.
    WinSemaphore(const std::string& name, bool create, unsigned initial, unsigned max, bool may_release) {
        const std::wstring wname = widen(name);
        if (create) {
            m_h.reset(
                CreateSemaphoreW(nullptr, static_cast<LONG>(initial), static_cast<LONG>(max), wname.c_str()));
        } else {
            DWORD rights = SYNCHRONIZE | (may_release ? SEMAPHORE_MODIFY_STATE : 0);
            m_h.reset(OpenSemaphoreW(rights, FALSE, wname.c_str()));
        }
        if (!m_h)
            throw system_error();
    }
    // Gives true or throws: a time-out is an exception here, whereas WinMutex::acquire reports it
    // as false.
    std::optional<bool> get(std::optional<double> timeout) override {
        switch (WaitForSingleObject(m_h.get(), milliseconds(timeout))) {
        case WAIT_OBJECT_0:
        case WAIT_ABANDONED:
            return true;
        case WAIT_TIMEOUT:
            throw NamedSemaphoreException("Timed out");
        default:
            throw system_error();
        }
    }
    // False also when the count already stands at its maximum; the count is then unchanged.
    bool put() override { return ReleaseSemaphore(m_h.get(), 1, nullptr) != FALSE; }
    void close() override { m_h.reset(); }

private:
    Handle m_h;
};

class WinMutex : public NamedMutex {
public:
    WinMutex(const std::string& name, bool take) {
        // The mutex is created unowned and taken by a separate wait, since Windows ignores the
        // initial-owner flag when the name already exists. The wait covers both cases and keeps
        // the acquired flag right.
        m_h.reset(CreateMutexW(nullptr, FALSE, widen(name).c_str()));
        if (!m_h)
            throw system_error();
        if (take)
            acquire(std::nullopt);
    }
    bool acquire(std::optional<double> timeout) override {
        switch (WaitForSingleObject(m_h.get(), milliseconds(timeout))) {
        case WAIT_OBJECT_0:
        // Abandoned means the owning thread ended without releasing. Ownership still passes to
        // this thread, so it must release as usual, but what the mutex guards may be half changed.
        case WAIT_ABANDONED:
            acquired = true;
            break;
        case WAIT_TIMEOUT:
            acquired = false;
            break;
        default:
            throw system_error();
        }
        return acquired;
    }
    // Windows ties ownership to the thread, so the thread that acquired must release. From another
    // thread the call throws and acquired keeps its value.
    void release() override {
        if (!ReleaseMutex(m_h.get()))
            throw system_error();
        acquired = false;
    }
    void close() override { m_h.reset(); }

private:
    Handle m_h;
};

// ---------------------------------------------------------------- pipe

class WinPipe : public NamedPipe {
public:
    WinPipe(const std::string& name, bool is_server)
        : m_name(name), m_path(L"\\\\.\\pipe\\" + widen(name)), m_server(is_server) {}
    ~WinPipe() override { close(); }

    // Blocks until the message is written, and on a server's first use until a client connects.
    // Overlapped mode needs the event and the GetOverlappedResult call even when WriteFile
    // finishes at once.
    void send(int type, std::string_view payload) override {
        open_if_needed();
        const std::string message = encode_pipe_message(type, payload);
        OVERLAPPED ov{};
        Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        ov.hEvent = event.get();
        DWORD written = 0;
        if (!WriteFile(m_pipe.get(), message.data(), static_cast<DWORD>(message.size()), nullptr, &ov) &&
            GetLastError() != ERROR_IO_PENDING) {
            // The error is captured before close, whose own system calls would overwrite the last
            // error code.
            auto err = system_error();
            close();
            throw err;
        }
        if (!GetOverlappedResult(m_pipe.get(), &ov, &written, TRUE)) {
            auto err = system_error();
            close();
            throw err;
        }
        // Flushing waits until the other end has read the data. A failure is only reported,
        // because the write itself has already succeeded.
        if (!FlushFileBuffers(m_pipe.get()))
            report(3, "FlushFileBuffers failed on pipe " + m_name + ": " + system_error().what());
    }

    PipeMessage recv() override {
        try {
            open_if_needed();
            // Wait for the first byte while the pipe stays connected.
            for (;;) {
                DWORD available = 0;
                // Peeking takes no data and fails once the pipe is broken, which ends the wait by
                // an exception. The loop has no time limit, so an idle connection may stay silent
                // for any time.
                if (!PeekNamedPipe(m_pipe.get(), nullptr, 0, nullptr, &available, nullptr))
                    throw system_error();
                if (available > 0)
                    break;
                if (m_closed)
                    throw NamedIpcError("pipe " + m_name + " closed");
                Sleep(10);
            }
            // The stall clock starts once the first byte is there and is shared by header and
            // payload: with a limit of 2 seconds, a header that took 0.5 leaves 1.5 for the
            // payload.
            const auto started = std::chrono::steady_clock::now();
            std::string header = read_count(kPipeHeaderSize, started);
            if (header.size() < kPipeHeaderSize)
                throw NamedIpcError("pipe " + m_name + " closed while reading a message header");
            auto [length, type] = decode_pipe_header(header);
            // Checked before the payload is read, so a refused length allocates nothing. Without a
            // stall time-out this limit does not apply.
            if (m_stall_timeout && length > kMaxPipeMessage)
                throw NamedIpcError("pipe " + m_name + ": message of " + std::to_string(length) +
                                    " bytes refused");
            std::string payload = read_count(length, started);
            // A sender that went away half-way sent no message.
            if (payload.size() < length)
                throw NamedIpcError("pipe " + m_name + " closed after " + std::to_string(payload.size()) +
                                    " of " + std::to_string(length) + " bytes of a message");
            return {type, std::move(payload)};
        } catch (const std::exception& e) {
            // Closing drops the client with whatever it still had pending; the next receive
            // waits for a new one.
            report(3, "RECV exception: " + m_name + ": " + e.what());
            close();
            throw;
        }
    }

    void close() override {
        m_closed = true;
        if (!m_pipe)
            return;
        // A null OVERLAPPED cancels the pending operations of every thread on this handle.
        // ERROR_NOT_FOUND only means that none was pending.
        if (!CancelIoEx(m_pipe.get(), nullptr) && GetLastError() != ERROR_NOT_FOUND)
            report(3, std::string("CancelIo failed: ") + system_error().what());
        if (m_server) {
            // A server still waiting for its client is released by a throw-away client.
            Handle dummy(CreateFileW(m_path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                     0, nullptr));
            if (!DisconnectNamedPipe(m_pipe.get()))
                report(3, std::string("DisconnectNamedPipe failed: ") + system_error().what());
        }
        // Released first so that the result of CloseHandle can be reported. It also leaves m_pipe
        // empty, so a second close, or the destructor after one, returns early.
        HANDLE h = m_pipe.release();
        if (!CloseHandle(h))
            report(3, std::string("CloseHandle failed: ") + system_error().what());
    }

private:
    void open_if_needed() {
        if (m_pipe)
            return;
        // Cleared because close sets it; otherwise a pipe opened again would end the next wait in
        // recv as closed.
        m_closed = false;
        if (m_server) {
            // Overlapped mode lets a send go ahead while another thread's read is pending; a
            // synchronous handle would run them one after the other.
            m_pipe.reset(CreateNamedPipeW(m_path.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                          PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                          PIPE_UNLIMITED_INSTANCES, 65536, 65536, 300, nullptr));
            if (!m_pipe)
                throw system_error();
            OVERLAPPED ov{};
            Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
            ov.hEvent = event.get();
            if (!ConnectNamedPipe(m_pipe.get(), &ov)) {
                DWORD err = GetLastError();
                DWORD ignored = 0;
                if (err == ERROR_IO_PENDING && !GetOverlappedResult(m_pipe.get(), &ov, &ignored, TRUE))
                    throw system_error();
                // ERROR_PIPE_CONNECTED is a success: the client came between creating the pipe and
                // this call. A pending connect has already been waited for above.
                if (err != ERROR_IO_PENDING && err != ERROR_PIPE_CONNECTED)
                    throw system_error(err);
            }
            return;
        }
        // Only a busy pipe gets a second try; a missing one throws at once, so the server must
        // exist first. The wait between tries uses the server's default, 300 ms for a server
        // opened by this class, and its result is ignored because the second open decides.
        for (int attempt = 0; attempt < 2; ++attempt) {
            m_pipe.reset(CreateFileW(m_path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_OVERLAPPED, nullptr));
            if (m_pipe)
                return;
            DWORD err = GetLastError();
            report(3, "pipe " + m_name + " (client): " + system_error(err).what());
            if (err != ERROR_PIPE_BUSY || attempt == 1)
                throw system_error(err);
            WaitNamedPipeW(m_path.c_str(), NMPWAIT_USE_DEFAULT_WAIT);
        }
    }

    // Reads up to `count` bytes; fewer when the pipe ends. With a stall time-out, a message not
    // whole that long after `started` is an error.
    std::string read_count(size_t count, std::chrono::steady_clock::time_point started) {
        std::string out;
        char buf[4096];
        while (out.size() < count) {
            OVERLAPPED ov{};
            Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
            ov.hEvent = event.get();
            DWORD got = 0;
            // Asks for no more than is still missing, so bytes of the next message stay in the
            // pipe: a count of 10000 takes at least three reads, the last for 1808 bytes if the
            // others were full.
            DWORD want = static_cast<DWORD>(std::min(sizeof buf, count - out.size()));
            if (!ReadFile(m_pipe.get(), buf, want, nullptr, &ov) && GetLastError() != ERROR_IO_PENDING)
                break;
            if (m_stall_timeout && WaitForSingleObject(event.get(), stall_left(started)) == WAIT_TIMEOUT) {
                // Cancelling only requests the end of the read. The wait after it is needed
                // because the system may use buf and ov, both on this stack frame, until the read
                // has really finished.
                CancelIoEx(m_pipe.get(), &ov);
                GetOverlappedResult(m_pipe.get(), &ov, &got, TRUE); // the buffer outlives the read
                throw NamedIpcError("pipe " + m_name + ": message cut short");
            }
            if (!GetOverlappedResult(m_pipe.get(), &ov, &got, TRUE) || got == 0)
                break;
            out.append(buf, got);
        }
        return out;
    }

    DWORD stall_left(std::chrono::steady_clock::time_point started) const {
        const auto left =
            started + std::chrono::duration<double>(*m_stall_timeout) - std::chrono::steady_clock::now();
        // Rounds up so that a remaining 0.4 ms waits 1 ms instead of counting as expired. The cap
        // of INFINITE - 1 keeps a huge limit from becoming an endless wait.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        return ms <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(ms, INFINITE - 1));
    }

    std::string m_name;
    std::wstring m_path;
    bool m_server;
    std::atomic<bool> m_closed{false};
    Handle m_pipe;
};

// ---------------------------------------------------------------- shared memory

class WinSharedMem : public NamedSharedMem {
public:
    // The create flag is unused because either side may come first: the call creates the mapping
    // or opens the existing one. The size goes in as two 32-bit halves, widened first since
    // shifting a 32-bit size_t by 32 is undefined. An existing mapping keeps its size, so asking
    // for a larger view throws.
    WinSharedMem(const std::string& name, std::size_t size, bool) : m_size(size) {
        m_map.reset(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                       static_cast<DWORD>(static_cast<unsigned long long>(size) >> 32),
                                       static_cast<DWORD>(size & 0xFFFFFFFFu), widen(name).c_str()));
        if (!m_map)
            throw system_error();
        m_view = static_cast<char*>(MapViewOfFile(m_map.get(), FILE_MAP_ALL_ACCESS, 0, 0, size));
        if (!m_view)
            throw system_error();
    }
    ~WinSharedMem() override {
        if (m_view)
            UnmapViewOfFile(m_view);
    }
    std::string read() override { return std::string(m_view, m_size); }
    void write(std::string_view data) override {
        // Data beyond the mapping's size is dropped, and shorter data leaves the rest as it was: 3
        // bytes written to a mapping of 8 keep the last 5. read always returns all m_size bytes.
        CopyMemory(m_view, data.data(), std::min(data.size(), m_size));
    }

private:
    Handle m_map;
    char* m_view = nullptr;
    std::size_t m_size;
};

class WinFileLock : public NamedFileLock {
public:
    explicit WinFileLock(HANDLE file) : m_file(file) {}
    ~WinFileLock() override {
        OVERLAPPED ov{};
        // The range, one byte at offset 0, must match the one locked in lock_named_file. This runs
        // before m_file closes the handle.
        UnlockFileEx(m_file.get(), 0, 1, 0, &ov);
    }

private:
    Handle m_file;
};

} // namespace

std::unique_ptr<NamedFileLock> lock_named_file(const std::string& name, double timeout) {
    wchar_t folder[MAX_PATH + 1] = {};
    const DWORD n = GetTempPathW(MAX_PATH + 1, folder);
    if (n == 0 || n > MAX_PATH)
        throw system_error();
    const std::wstring path = std::wstring(folder, n) + widen(name);
    // Full sharing lets every contender open the file, so the byte lock alone decides who holds
    // it. The file stays in the temporary folder afterwards.
    Handle file(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file)
        throw system_error();
    const auto span = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(timeout));
    HANDLE h = file.get();
    const bool taken = polled_timed_wait(
        [h] {
            OVERLAPPED ov{};
            // Fails at once instead of blocking, so that the polling can keep to the time limit.
            // Any other failure also counts as not taken and ends in a null result.
            return LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov) != FALSE;
        },
        span, [](auto d) { std::this_thread::sleep_for(d); });
    if (!taken)
        return nullptr;
    return std::make_unique<WinFileLock>(file.release());
}

std::unique_ptr<NamedSemaphore> open_named_semaphore(const std::string& name, bool create,
                                                     unsigned initial_count, unsigned max_count,
                                                     bool may_release) {
    return std::make_unique<WinSemaphore>(name, create, initial_count, max_count, may_release);
}

std::unique_ptr<NamedMutex> open_named_mutex(const std::string& name, bool acquired) {
    return std::make_unique<WinMutex>(name, acquired);
}

std::unique_ptr<NamedPipe> open_named_pipe(const std::string& name, bool is_server) {
    return std::make_unique<WinPipe>(name, is_server);
}

std::unique_ptr<NamedSharedMem> open_named_shared_mem(const std::string& name, std::size_t size, bool create,
                                                      SharedMemForm) {
    return std::make_unique<WinSharedMem>(name, size, create);
}

// Nothing to remove: Windows frees a paging-file mapping when its last handle and view are gone.
void remove_named_shared_mem(const std::string&) {}

} // namespace platform
