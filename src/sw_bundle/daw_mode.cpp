/*
 * Raises the shared-memory limits in a kernel settings file to fixed minimums and leaves higher
 * values alone. SysctlConf loads the file as an ordered list of entries, raise_all changes them in
 * memory and text() turns them back into lines. check_daw_mode does the same raising on an object
 * it then drops, so it answers true in just the cases where prepare_daw_mode would write.
 */
#include "sw_bundle/daw_mode.h"

#include "frame/log.h"
#include "platform/raw_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace sw_bundle {

namespace {
std::string trim(const std::string& s) {
    const char* strip = "\r\n ";
    auto b = s.find_first_not_of(strip);
    if (b == std::string::npos)
        return {};
    return s.substr(b, s.find_last_not_of(strip) - b + 1);
}

// Parsed here instead of through a library so that "12abc" or "1e3" are refused, not cut.
long long parse_integer(const std::string& key, const std::string& text) {
    std::string t = text;
    t.erase(0, t.find_first_not_of(' '));
    t.erase(t.find_last_not_of(' ') + 1);
    size_t used = 0;
    long long v = 0;
    try {
        v = std::stoll(t, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    // std::stoll stops at the first foreign character, so the whole text must have been used:
    // "12abc" uses 2 of 5 characters and is refused. Blank and overflowing texts end here too.
    if (t.empty() || used != t.size())
        throw frame::KolvraneError("invalid literal for int() with base 10: '" + text + "' (" + key + ")");
    return v;
}
} // namespace

SysctlConf SysctlConf::parse(const std::string& text) {
    SysctlConf conf;
    std::istringstream lines(text);
    for (std::string raw; std::getline(lines, raw);) {
        const std::string line = trim(raw);
        const auto eq = line.find('=');
        // A commented setting such as "#a=1" stays whole as a key and so does not count as a value
        // of a. Otherwise the first "=" splits the line: "a=b=c" gives a the value "b=c".
        if (line.empty() || line[0] == '#' || eq == std::string::npos)
            conf.put(line, std::nullopt);
        else
            conf.put(line.substr(0, eq), line.substr(eq + 1));
    }
    return conf;
}

SysctlConf SysctlConf::read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (errno != ENOENT)
            frame::e("Cannot read " + path + ": " + std::strerror(errno));
        // A missing file thus looks like one without settings, and raise_all then adds all the
        // keys.
        return {};
    }
    std::ostringstream s;
    s << in.rdbuf();
    return parse(s.str());
}

std::string SysctlConf::text() const {
    std::string out;
    for (const auto& [key, value] : m_entries)
        out += value ? key + "=" + *value + "\n" : key + "\n";
    return out;
}

void SysctlConf::write(const std::string& path) const {
    // Root writes it: readable by all, writable by root only, from the first byte, and replaced
    // in one step so the kernel never reads half a file.
    const std::string error = platform::replace_file(path, text(), 0644);
    if (!error.empty())
        throw frame::KolvraneError(error);
}

// A repeated key is overwritten where it stands: "a=1" followed by "a=2" comes out as the single
// line "a=2".
void SysctlConf::put(const std::string& key, std::optional<std::string> value) {
    auto it = std::find_if(m_entries.begin(), m_entries.end(), [&](const auto& e) { return e.first == key; });
    if (it == m_entries.end())
        m_entries.emplace_back(key, std::move(value));
    else
        it->second = std::move(value);
}

std::optional<std::string> SysctlConf::value(const std::string& key) const {
    auto it = std::find_if(m_entries.begin(), m_entries.end(), [&](const auto& e) { return e.first == key; });
    return it == m_entries.end() ? std::nullopt : it->second;
}

// A key without a value counts as missing and gets the minimum. With a minimum of 32, "8" becomes
// "32" while "64" stays.
bool SysctlConf::make_sure_int_at_least(const std::string& key, long long minimum) {
    auto current = value(key);
    if (current && parse_integer(key, *current) >= minimum)
        return false;
    put(key, std::to_string(minimum));
    return true;
}

const std::vector<std::pair<std::string, long long>>& daw_mode_minimums() {
    static const std::vector<std::pair<std::string, long long>> minimums = {
        {"kern.sysv.shmall", 4194304}, {"kern.sysv.shmseg", 4194304},  {"kern.sysv.shmmni", 32},
        {"kern.sysv.shmmin", 1},       {"kern.sysv.shmmax", 16777216},
    };
    return minimums;
}

namespace {
bool raise_all(SysctlConf& conf) {
    bool changed = false;
    // The call stands before "|| changed" on purpose: the other way round, the first raise would
    // short-circuit the remaining calls and leave their keys as they were.
    for (const auto& [key, minimum] : daw_mode_minimums())
        changed = conf.make_sure_int_at_least(key, minimum) || changed;
    return changed;
}
} // namespace

bool check_daw_mode(platform::Os os, const std::string& path) {
    if (os != platform::Os::MacOS)
        return false;
    SysctlConf conf = SysctlConf::read(path);
    return raise_all(conf);
}

void prepare_daw_mode(platform::Os os, const std::string& path) {
    if (os != platform::Os::MacOS)
        return;
    SysctlConf conf = SysctlConf::read(path);
    // The values are settled in memory first, so one that is not an integer throws before the
    // write and the file stays untouched.
    if (raise_all(conf))
        conf.write(path);
}

} // namespace sw_bundle
