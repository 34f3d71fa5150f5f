#include "frame/log.h"

#include "frame/errors.h"
#include "frame/locations.h"
#include "frame/settings.h"
#include "frame/threads.h"
#include "platform/diagnostics.h"
#include "platform/os.h"
#include "platform/raw_file.h"

#include <QString>
#include <QSysInfo>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <mutex>
#include <shared_mutex>

namespace fs = std::filesystem;

namespace frame {

namespace {

// Records are written in shared mode: each is one append (O_APPEND, or an end-of-file write on
// Windows), so records never interleave inside a line and need no lock between each other.
// Opening, trimming and closing take it exclusively, so no record lands between a trim's read
// and its rewrite, and none goes to a handle being closed.
std::shared_mutex g_lock;
platform::RawFile g_file;
std::string g_path;
std::FILE* g_console = stdout;
std::once_flag g_started;

// The file's size as our own records grew it. Asking the file after every record is costly (the
// next write then updates the inode's times); it is asked again when this count passes the cap
// and every kRecheckBytes, since another process (an elevated hand-over) may write or cut the
// same file.
std::atomic<std::int64_t> g_size{0};
constexpr std::int64_t kRecheckBytes = 64 * 1024;

// Formatting the date and time is the costly part of a record; it changes once a second.
thread_local std::time_t t_cached_second = -1;
thread_local char t_cached_stamp[32];

void append_stamp(std::string& out, std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    auto since = when.time_since_epoch();
    auto secs = duration_cast<seconds>(since);
    if (since < secs) // before 1970: floor, not truncate
        secs -= seconds(1);
    std::time_t t = static_cast<std::time_t>(secs.count());
    if (t != t_cached_second) {
        std::tm tm = platform::local_time(t);
        std::strftime(t_cached_stamp, sizeof t_cached_stamp, "%d.%m.%Y %H:%M:%S", &tm);
        t_cached_second = t;
    }
    out += t_cached_stamp;
    auto millis = duration_cast<milliseconds>(since - secs).count(); // cut, not rounded
    char frac[8];
    std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(millis));
    out += frac;
}

// Under the exclusive lock.
void trim_locked() {
    if (!g_file.is_open())
        return;
    std::int64_t size = g_file.size();
    if (size < 0)
        return;
    g_size = size;
    if (size <= KolvraneLogger::max_size)
        return;
    // A file far past the cap (planted in the shared folder, or grown elsewhere) is not taken into
    // memory whole: only its last half cap is read, and kept from its first line break.
    const std::int64_t from = size > 4 * KolvraneLogger::max_size ? size - KolvraneLogger::max_size / 2 : 0;
    std::string data;
    if (!g_file.read_at(data, from, size - from))
        return;
    std::string_view kept = KolvraneLogger::trimmed(data);
    if (from > 0) {
        const size_t at = data.find(platform::text_line_end(platform::current_os())[0]);
        kept = at == std::string::npos ? std::string_view(data) : std::string_view(data).substr(at);
    }
    if (!g_file.replace_contents(kept))
        std::fprintf(stdout, "log: trimming %s failed\n", g_path.c_str());
    g_size = g_file.size();
}

void install_failure_handlers() {
    std::set_terminate([] {
        if (auto ex = std::current_exception()) {
            try {
                // Rethrown so that describe_current_exception runs inside a catch block, which it
                // needs.
                std::rethrow_exception(ex);
            } catch (...) {
                e("Uncaught failure:", describe_current_exception());
            }
        } else {
            e("Terminated without an active exception");
        }
        // A terminate handler must not return.
        std::abort();
    });
    // An interrupt or quit request ends the process like an uncaught keyboard interrupt: one
    // error record, the exit actions, status 0.
    platform::on_interrupt_signals([](const char* name) {
        // Logged before the exit actions, because their last phase closes the log file.
        e(std::string("KeyboardInterrupt: ") + name);
        run_exit_handlers();
        std::fflush(nullptr);
        platform::terminate_process(0);
    });
    platform::set_diagnostics_sink(
        [](int level, const std::string& text) { KolvraneLogger::log(level, text); });
}

} // namespace

std::string get_default_logfile_path() {
    const auto& loc = frame::locations();
    auto& s = settingskit::settings();
    // Without a slug the file is "kolvrane.txt".
    std::string slug = s.has("DEVICE_SLUG") ? s.text("DEVICE_SLUG") : std::string("kolvrane");
    return loc.join(loc.kolvrane_log_folder, slug + ".txt");
}

namespace {
bool open_file(const std::string& path);

// Registers the fallbacks and handlers once; opens the default file unless the first use is
// an explicit open of another file.
void start_once(bool open_default_file) {
    // Code in this body must not log: the call would enter the same once flag again and hang.
    std::call_once(g_started, [open_default_file] {
        std::string path;
        // Trouble with the settings costs only the file: path stays empty, and the handlers below
        // are still installed.
        try {
            auto& s = settingskit::settings();
            s.setfallback("DEBUG", true);
            s.setfallback("LOGLEVEL", 0);
            s.setfallback("LOGFILE", get_default_logfile_path());
            path = s.text("LOGFILE");
        } catch (const std::exception& ex) {
            std::fprintf(stderr, "log: no log file: %s\n", ex.what());
        }
        // Put in the last phase so that earlier exit actions can still write to the file.
        register_exit_handler(
            "log close", [] { KolvraneLogger::close(); }, ExitPhase::Last);
        install_failure_handlers();
        if (open_default_file && !path.empty())
            open_file(path);
    });
}
} // namespace

void KolvraneLogger::start() {
    start_once(true);
}

bool KolvraneLogger::open(const std::string& path) {
    // When this is the first use, the default file is never opened or created; otherwise the call
    // below replaces the file opened earlier.
    start_once(false);
    return open_file(path);
}

namespace {
bool open_file(const std::string& path) {
    std::error_code ec;
    fs::path p(path);
    if (p.has_parent_path())
        fs::create_directories(p.parent_path(), ec);
    if (platform::current_os() == platform::Os::MacOS && fs::exists(p, ec))
        fs::permissions(p, fs::perms(0666), fs::perm_options::replace | fs::perm_options::nofollow, ec);
    std::lock_guard lock(g_lock);
    g_path = path;
    const bool opened = g_file.open_rw(path);
    g_size = opened ? g_file.size() : 0;
    return opened;
}
} // namespace

namespace {
// The two settings every record asks, read again only when the settings changed.
struct LevelSettings {
    std::uint64_t generation = ~std::uint64_t{0};
    bool on = true;
    long long lowest = 0;
    bool malformed = false;
};
thread_local LevelSettings t_levels;
} // namespace

bool KolvraneLogger::enabled(int level) {
    start();
    const std::uint64_t generation = settingskit::Settings::generation();
    if (t_levels.generation != generation) {
        LevelSettings now;
        now.generation = generation;
        try {
            auto& s = settingskit::settings();
            now.on = settingskit::truthy(s.get_or("DEBUG", true));
            now.lowest = s.get_or("LOGLEVEL", 0).get<long long>();
        } catch (...) {
            now.malformed = true; // a malformed level setting must not silence the log
        }
        t_levels = now;
    }
    return t_levels.malformed || (t_levels.on && level >= t_levels.lowest);
}

// Gives a line of the form "[W dd.mm.yyyy hh:mm:ss.mmm] text".
std::string KolvraneLogger::format_record(int level, std::chrono::system_clock::time_point when,
                                          std::string_view text) {
    std::string line;
    line.reserve(32 + text.size());
    line += '[';
    // The mask keeps the index within the four letters; a level of 5 becomes 1 and prints D.
    line += LEVELS[level & 3];
    line += ' ';
    append_stamp(line, when);
    line += "] ";
    line += text;
    return line;
}

// Cuts at the first line end from the middle on, and the kept part begins with that line break.
// With newline line ends, "aa\nbbb\ncc" has its middle at 4, finds the break at 6 and keeps
// "\ncc". If the second half has no line end, the cut falls inside a line. The result points into
// data, which must outlive it.
std::string_view KolvraneLogger::trimmed(std::string_view data) {
    const size_t middle = data.size() / 2;
    const char* line_end = platform::text_line_end(platform::current_os());
    size_t at = data.find(line_end[0], middle);
    return at == std::string_view::npos ? data.substr(middle) : data.substr(at);
}

void KolvraneLogger::write(int level, std::string_view text) {
    try {
        const auto now = std::chrono::system_clock::now();
        std::string line = format_record(level, now, text);
        const std::size_t length = line.size();
        line += platform::text_line_end(platform::current_os());
        bool check = false;
        {
            std::shared_lock lock(g_lock);
            if (g_file.is_open() && g_file.write(line)) {
                const auto grown = static_cast<std::int64_t>(line.size());
                const std::int64_t size = g_size.fetch_add(grown, std::memory_order_relaxed) + grown;
                check = size > max_size || (size - grown) / kRecheckBytes != size / kRecheckBytes;
            }
            if (g_console) {
                // The mirror's stream has a lock of its own: one call per line keeps lines whole.
                line.resize(length);
                line += '\n';
                std::fwrite(line.data(), 1, line.size(), g_console);
                std::fflush(g_console);
            }
        }
        if (check) {
            std::lock_guard lock(g_lock);
            trim_locked();
        }
    } catch (const std::exception& ex) {
        std::fprintf(stderr, "log: %s\n", ex.what());
    }
}

void KolvraneLogger::close() {
    d("Closing log file:", path());
    std::lock_guard lock(g_lock);
    if (g_file.is_open()) {
        g_file.sync();
        g_file.close();
    }
    g_size = 0;
}

void KolvraneLogger::set_console(std::FILE* out) {
    std::lock_guard lock(g_lock);
    g_console = out;
}

std::string KolvraneLogger::path() {
    std::shared_lock lock(g_lock);
    return g_path;
}

void place_start_marker(const std::string& platform_text, const std::string& executable,
                        const std::string& arguments) {
    auto now = std::chrono::system_clock::now();
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm = platform::local_time(t);
    char stamp[40];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    char frac[8];
    std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(ms));
    i("---------------", std::string(" STARTING A NEW SESSION ON ") + stamp + frac + " ", "---------------");
    i("Platform: " + platform_text);
    i("Executable: " + executable);
    i("Arguments: " + arguments);
}

std::string get_platform_string(platform::Os os) {
    switch (os) {
    case platform::Os::Windows:
        return QSysInfo::prettyProductName().toStdString() + " " +
               QSysInfo::currentCpuArchitecture().toStdString();
    case platform::Os::MacOS:
        return "OS X " + QSysInfo::productVersion().toStdString() + " " +
               QSysInfo::currentCpuArchitecture().toStdString();
    default:
        return "Unknown platform";
    }
}

void register_exit_marker() {
    register_exit_handler("exit marker", [] {
        // The slug is read when the process exits, not when the handler is registered.
        i("Exiting " + settingskit::settings().get_or("DEVICE_SLUG", "").get<std::string>() + "!");
    });
}

void dump_remaining_threads() {
    auto threads = live_threads();
    if (threads.empty()) {
        i("All threads have exited properly");
        return;
    }
    w("THERE ARE UNCLOSED THREADS AT THE TIME OF EXITING!!!!!!");
    for (const auto& t : threads)
        w("Thread: " + t.name + " (" + std::to_string(t.id) + ")");
}

} // namespace frame
