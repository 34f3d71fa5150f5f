#pragma once
// The log: one-line records in one file per application, mirrored to standard output, cut
// to its newer half when it grows past `max_size`. No call ever throws or blocks a caller on a
// broken file.
#include "frame/text.h"
#include "platform/os.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace frame {

class KolvraneLogger {
public:
    static constexpr const char* LEVELS = "IDWE";
    static constexpr std::int64_t max_size = 1000000;

    /// Starts the log unit once: registers its fallbacks, opens `LOGFILE`, registers `close` at
    /// exit and installs the handlers for uncaught failures. Log calls start it on first use.
    static void start();
    /// Opens `path` as the log file (closing any previous one); false when it cannot be opened,
    /// in which case records go to the console only.
    static bool open(const std::string& path);
    /// True when a record of `level` would be written now.
    static bool enabled(int level);
    /// Writes one record of already joined text.
    static void write(int level, std::string_view text);
    template <class... A> static void log(int level, const A&... values) {
        if (enabled(level))
            write(level, join_text(values...));
    }
    static void close();
    /// Console mirror; nullptr switches it off.
    static void set_console(std::FILE* out);
    static std::string path();

    /// The record line for `text` at `level` written at `when` (without the line break).
    static std::string format_record(int level, std::chrono::system_clock::time_point when,
                                     std::string_view text);
    /// The data that trimming keeps of a file whose content is `data`.
    static std::string_view trimmed(std::string_view data);
};

std::string get_default_logfile_path();

/// Writes the start-of-session marker records.
void place_start_marker(const std::string& platform_text, const std::string& executable,
                        const std::string& arguments);
std::string get_platform_string(platform::Os os = platform::current_os());
void register_exit_marker();
void dump_remaining_threads();

template <class... A> void i(const A&... v) {
    KolvraneLogger::log(0, v...);
}
template <class... A> void d(const A&... v) {
    KolvraneLogger::log(1, v...);
}
template <class... A> void w(const A&... v) {
    KolvraneLogger::log(2, v...);
}
template <class... A> void e(const A&... v) {
    KolvraneLogger::log(3, v...);
}
template <class... A> void info(const A&... v) {
    i(v...);
}
template <class... A> void debug(const A&... v) {
    d(v...);
}
template <class... A> void warn(const A&... v) {
    w(v...);
}
template <class... A> void perror(const A&... v) {
    e(v...);
}

} // namespace frame
