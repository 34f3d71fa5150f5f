// Windows adapter: Win32 and standard headers only.
#include "platform/raw_file.h"

#include "platform/win/win_acl.h"
#include "platform/win/win_text.h"

#include <windows.h>

#include <atomic>
#include <optional>

namespace platform {

using win::narrow;
using win::widen;

namespace {
// Implements a read-write file handle and a whole-file replacement built on it. The handle is kept
// as an integer and cast back for each system call; opening closes any earlier handle first.
// Writes go to the end of the file wherever the file pointer stands, while reads start at the
// beginning and put the pointer back. replace_file writes and flushes a new file beside the
// target, then moves it over the target, so the old contents stay in place until the new ones are
// complete.
HANDLE h(std::intptr_t v) {
    return reinterpret_cast<HANDLE>(v);
}

// A file on disk that is neither a link (reparse point) nor a folder.
bool is_plain_file(HANDLE f) {
    BY_HANDLE_FILE_INFORMATION info{};
    return GetFileType(f) == FILE_TYPE_DISK && GetFileInformationByHandle(f, &info) &&
           (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0;
}

} // namespace

bool RawFile::open_rw(const std::string& path) {
    close();
    HANDLE f = CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return false;
    if (!is_plain_file(f)) {
        CloseHandle(f);
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    m_handle = reinterpret_cast<std::intptr_t>(f);
    return true;
}

bool RawFile::open_read(const std::string& path) {
    close();
    HANDLE f =
        CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return false;
    if (!is_plain_file(f)) {
        CloseHandle(f);
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    m_handle = reinterpret_cast<std::intptr_t>(f);
    return true;
}

bool RawFile::create_new(const std::string& path, unsigned mode) {
    close();
    // Only the owner's bits: nobody but the user (and the system) may open it.
    std::optional<win::SecurityDescriptor> sd;
    // Filled only for a private mode. It refers to a descriptor, so sd is declared outside the
    // block and lives until CreateFileW is done.
    SECURITY_ATTRIBUTES sa{};
    // Tests the group and other bits: 0600 leaves 0 and gets the private list, 0644 leaves 044 and
    // gets the default security.
    if ((mode & 077) == 0) {
        const std::string user = win::current_user_sid_text();
        if (user.empty())
            return false;
        sd.emplace(win::sddl_of(windows_private_access_list(user), false));
        if (!sd->get())
            return false;
        sa = sd->attributes();
    }
    // CREATE_NEW fails if the name is taken, and the reparse flag keeps a link at that name from
    // being followed to another place.
    HANDLE f = CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, sd ? &sa : nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return false;
    m_handle = reinterpret_cast<std::intptr_t>(f);
    return true;
}

bool RawFile::write(std::string_view data) {
    if (!is_open())
        return false;
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        // WriteFile takes a 32-bit count, so large data goes in pieces of at most 256 MiB: 600 MiB
        // is written as 256, 256 and 88. A failure can leave earlier pieces in the file.
        DWORD chunk = left > 0x10000000 ? 0x10000000 : static_cast<DWORD>(left);
        DWORD written = 0;
        // Both offsets all ones: at the end of the file as it is now, like an append handle.
        OVERLAPPED at_end{};
        at_end.Offset = 0xFFFFFFFF;
        at_end.OffsetHigh = 0xFFFFFFFF;
        if (!WriteFile(h(m_handle), p, chunk, &written, &at_end))
            return false;
        p += written;
        left -= written;
    }
    return true;
}

std::int64_t RawFile::size() const {
    LARGE_INTEGER size{};
    if (!is_open() || !GetFileSizeEx(h(m_handle), &size))
        return -1;
    return size.QuadPart;
}

bool RawFile::read_at(std::string& out, std::int64_t offset, std::int64_t size) {
    if (!is_open() || size < 0 || offset < 0)
        return false;
    LARGE_INTEGER keep{}, zero{}, start{};
    start.QuadPart = offset;
    if (!SetFilePointerEx(h(m_handle), zero, &keep, FILE_CURRENT) ||
        !SetFilePointerEx(h(m_handle), start, nullptr, FILE_BEGIN))
        return false;
    out.resize(static_cast<size_t>(size));
    size_t got = 0;
    while (got < out.size()) {
        DWORD n = 0;
        DWORD want = static_cast<DWORD>(out.size() - got);
        if (!ReadFile(h(m_handle), out.data() + got, want, &n, nullptr) || n == 0)
            break;
        got += n;
    }
    out.resize(got);
    return SetFilePointerEx(h(m_handle), keep, nullptr, FILE_BEGIN) != FALSE;
}

bool RawFile::replace_contents(std::string_view data) {
    if (!is_open())
        return false;
    LARGE_INTEGER zero{};
    // SetEndOfFile cuts at the file pointer, so the pointer must go to 0 first. The old contents
    // are gone from here on, even if the write fails.
    if (!SetFilePointerEx(h(m_handle), zero, nullptr, FILE_BEGIN) || !SetEndOfFile(h(m_handle)))
        return false;
    return write(data) && sync();
}

bool RawFile::sync() {
    return is_open() && FlushFileBuffers(h(m_handle)) != FALSE;
}

bool RawFile::try_lock() {
    if (!is_open())
        return false;
    // Windows locks keep others from the locked bytes themselves: one byte far past any content
    // is locked, so the holder's note stays readable.
    OVERLAPPED at{};
    at.Offset = 0;
    at.OffsetHigh = 0x7FFFFFFF;
    return LockFileEx(h(m_handle), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) !=
           FALSE;
}

void RawFile::close() {
    if (is_open()) {
        CloseHandle(h(m_handle));
        m_handle = kInvalid;
    }
}

FileRead read_regular_file(const std::string& path, std::uint64_t max_size) {
    FileRead result;
    HANDLE f =
        CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (f == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        result.error = win::system_message(error);
        result.status = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ReadStatus::Missing
                        : error == ERROR_ACCESS_DENIED                                 ? ReadStatus::Denied
                                                                                       : ReadStatus::Failed;
        return result;
    }
    struct Closer {
        HANDLE f;
        ~Closer() { CloseHandle(f); }
    } closer{f};
    if (!is_plain_file(f)) {
        result.status = ReadStatus::NotRegular;
        result.error = "it is not a regular file";
        return result;
    }
    const auto too_large = [&] {
        result.status = ReadStatus::TooLarge;
        result.error = "it is larger than " + std::to_string(max_size) + " bytes";
        result.data.clear();
        result.data.shrink_to_fit();
        return result;
    };
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(f, &size)) {
        result.error = win::system_message(GetLastError());
        return result;
    }
    if (static_cast<std::uint64_t>(size.QuadPart) > max_size)
        return too_large();
    result.data.reserve(static_cast<size_t>(size.QuadPart));
    char block[65536];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(f, block, sizeof block, &n, nullptr)) {
            result.error = win::system_message(GetLastError());
            result.data.clear();
            return result;
        }
        if (n == 0)
            break;
        if (result.data.size() + n > max_size)
            return too_large();
        result.data.append(block, n);
    }
    result.status = ReadStatus::Ok;
    return result;
}

std::string replace_file(const std::string& path, std::string_view data, unsigned mode) {
    static std::atomic<unsigned> counter{0};
    // Process id and counter keep names apart across processes and threads: the first call in
    // process 812 for a.ini uses a.ini.tmp-812-0. Staying in the same directory lets the move be a
    // plain rename.
    const std::string tmp =
        path + ".tmp-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter.fetch_add(1));
    std::string error;
    {
        RawFile file;
        // Returns without deleting, since a file already at that name is not this call's own.
        if (!file.create_new(tmp, mode))
            return "cannot create " + tmp + ": " + win::system_message(GetLastError());
        if (!file.write(data) || !file.sync())
            error = "cannot write " + tmp + ": " + win::system_message(GetLastError());
    }
    if (error.empty() && !MoveFileExW(widen(tmp).c_str(), widen(path).c_str(),
                                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        error = "cannot replace " + path + ": " + win::system_message(GetLastError());
    // After a failed write or move the temporary file is removed, and the target has not been
    // replaced.
    if (!error.empty())
        DeleteFileW(widen(tmp).c_str());
    return error;
}

} // namespace platform
