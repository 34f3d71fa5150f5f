/*
 * Answers lookups of named settings from four layers: assigned values, a catalogue folder with one
 * file per setting, a JSON provider file and fallbacks. `from_environment` builds the middle two
 * from environment variables, and `lookup` searches the layers in that order. Readers share a lock
 * and receive copies, while writers take it alone and raise a process-wide generation number.
 * `settings` creates the global object on first use, and `reload_settings` puts a new one in its
 * place.
 */
#include "frame/settings.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

namespace fs = std::filesystem;

namespace settingskit {

SettingNotFound::SettingNotFound(std::string_view name)
    : frame::LookupError("no setting named `" + std::string(name) + "`") {}

namespace {

// The result is a view into the argument and must not outlive it; blank text gives an empty view.
std::string_view strip(std::string_view s) {
    const char* ws = " \t\r\n\f\v";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos)
        return {};
    auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw ImproperlyConfigured("cannot read settings file: " + path.string());
    // An empty file gives an empty string: inserting no characters only sets a fail bit on `ss`,
    // which does not affect `str`.
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

} // namespace

namespace {

// Counts the ASCII digits that start at `at`, whatever the locale. A start at the end of the text
// gives 0, so callers need no bounds check.
std::size_t digits(std::string_view text, std::size_t at) {
    std::size_t end = at;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9')
        ++end;
    return end - at;
}

// [+-]digits — matched by hand: a regular expression recurses once per character here, and a
// catalogue file can be as long as anyone makes it.
bool is_integer_text(std::string_view text) {
    const std::size_t at = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
    const std::size_t n = digits(text, at);
    // For "-42", `at` is 1 and `n` is 2, which together make the length 3. A lone sign fails on
    // `n`, and "4x" fails on the length.
    return n > 0 && at + n == text.size();
}

// [+-](digits[.[digits]] | .digits)[(e|E)[+-]digits]
bool is_real_text(std::string_view text) {
    // `at` moves past each part that matches, and the text is a number only if it ends at the very
    // end. For "-1.5e3" it goes from 1 to 2 after the whole part, 4 after the fraction, 5 after
    // the "e" and 6 after the exponent, which is the length.
    std::size_t at = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
    const std::size_t whole = digits(text, at);
    at += whole;
    std::size_t fraction = 0;
    if (at < text.size() && text[at] == '.') {
        fraction = digits(text, at + 1);
        at += 1 + fraction;
    }
    // Accepts "5." and ".5" but refuses a lone ".".
    if (whole == 0 && fraction == 0)
        return false;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < text.size() && (text[at] == '+' || text[at] == '-'))
            ++at;
        const std::size_t exponent = digits(text, at);
        if (exponent == 0)
            return false;
        at += exponent;
    }
    return at == text.size();
}

Value real_value(const std::string& text) {
    const double value = std::strtod(text.c_str(), nullptr);
    // Underflow reads as zero, as the catalogue's own language does; overflow has no JSON value.
    if (!std::isfinite(value))
        throw ImproperlyConfigured("content cannot be parsed: number out of range: " + text);
    return Value(value);
}

} // namespace

Value parse_catalog_value(std::string_view raw) {
    const std::string text(strip(raw));
    // Must come before the real test, which also matches plain digits and would turn 42 into 42.0.
    if (is_integer_text(text)) {
        // `strtoll` sets errno only on failure, so an old value has to be cleared first.
        errno = 0;
        const long long value = std::strtoll(text.c_str(), nullptr, 10);
        // Too large for an integer: kept as a real, as the value is still a number.
        return errno == ERANGE ? real_value(text) : Value(value);
    }
    if (is_real_text(text))
        return real_value(text);
    if (text == "True")
        return Value(true);
    if (text == "False")
        return Value(false);
    // The triple quotes come first, or '''a''' would lose only one quote at each end. The size
    // test keeps a lone quote from counting as both the opening and the closing one. The inner
    // text is taken as it stands, with no escapes processed.
    for (std::string_view wrapper : {"'''", "\"\"\"", "'", "\""}) {
        if (text.size() >= 2 * wrapper.size() && text.starts_with(wrapper) && text.ends_with(wrapper))
            return Value(text.substr(wrapper.size(), text.size() - 2 * wrapper.size()));
    }
    throw ImproperlyConfigured("content cannot be parsed: " + text);
}

SettingsCatalog SettingsCatalog::load(const std::string& folder) {
    SettingsCatalog catalog;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec)
        throw ImproperlyConfigured("settings catalogue folder: [Errno " + std::to_string(ec.value()) + "] " +
                                   ec.message() + ": '" + folder + "'");
    std::vector<fs::path> files;
    for (const auto& entry : it) {
        // With its own error code an entry that cannot be examined is skipped instead of ending
        // the load; subfolders are skipped too.
        std::error_code type_ec;
        if (entry.is_regular_file(type_ec))
            files.push_back(entry.path());
    }
    // Directory order is unspecified, so sorting makes a folder with several bad files report the
    // same one each time.
    std::sort(files.begin(), files.end());
    // The full file name, extension included, is the setting's name. One value that cannot be
    // parsed fails the whole load.
    for (const auto& path : files)
        catalog.m_values[path.filename().string()] = parse_catalog_value(read_file(path));
    return catalog;
}

// The pointer leads into the catalogue itself, so it is good only while the catalogue lives and is
// not changed.
const Value* SettingsCatalog::find(std::string_view name) const {
    auto it = m_values.find(std::string(name));
    return it == m_values.end() ? nullptr : &*it;
}

const Value& SettingsCatalog::at(std::string_view name) const {
    if (const Value* v = find(name))
        return *v;
    throw frame::LookupError(std::string(name));
}

Value SettingsCatalog::get(std::string_view name, Value fallback) const {
    const Value* v = find(name);
    return v ? *v : fallback;
}

Settings Settings::from_environment() {
    SettingsCatalog catalog;
    // An unset or empty variable leaves its layer empty, while a folder or file that is named but
    // unreadable throws.
    if (const char* dir = std::getenv("SETTINGSKIT_CATALOG"); dir && *dir)
        catalog = SettingsCatalog::load(dir);
    Value provider = Value::object();
    if (const char* module = std::getenv("SETTINGSKIT_MODULE"); module && *module) {
        try {
            provider = Value::parse(read_file(module));
        } catch (const nlohmann::json::exception& e) {
            throw ImproperlyConfigured(std::string("settings provider ") + module + ": " + e.what());
        }
        if (!provider.is_object())
            throw ImproperlyConfigured(std::string("settings provider ") + module + " is not a JSON object");
    }
    return Settings(std::move(catalog), std::move(provider));
}

namespace {
std::atomic<std::uint64_t> g_generation{0};
void changed() {
    g_generation.fetch_add(1, std::memory_order_release);
}
} // namespace

// Lets callers keep values they looked up until the number changes. Take the number before reading
// the values: taken afterwards, it could hide a change made in between. It is shared by all
// `Settings` objects.
std::uint64_t Settings::generation() {
    return g_generation.load(std::memory_order_acquire);
}

Settings::Settings(SettingsCatalog catalog, Value provider)
    : m_catalog(std::move(catalog)),
      m_provider(provider.is_object() ? std::move(provider) : Value::object()) {
    changed();
}

// The new object has a mutex of its own and `other` is not locked, so no other thread may be using
// `other` during the move.
Settings::Settings(Settings&& other) noexcept
    : m_assigned(std::move(other.m_assigned)), m_catalog(std::move(other.m_catalog)),
      m_provider(std::move(other.m_provider)), m_fallbacks(std::move(other.m_fallbacks)) {
    changed();
}

// The caller must hold `m_mutex` and copy the value before letting go. Presence decides, so an
// assigned null hides a catalogue value, and a catalogue value of 30 wins over a fallback of 60.
const Value* Settings::lookup(std::string_view name) const {
    const std::string key(name);
    for (const Value* source : {&m_assigned, &m_catalog.items(), &m_provider, &m_fallbacks}) {
        auto it = source->find(key);
        if (it != source->end())
            return &*it;
    }
    return nullptr;
}

Value Settings::get(std::string_view name) const {
    std::shared_lock lock(m_mutex);
    if (const Value* v = lookup(name))
        return *v;
    throw SettingNotFound(name);
}

Value Settings::get_or(std::string_view name, Value fallback) const {
    std::shared_lock lock(m_mutex);
    const Value* v = lookup(name);
    return v ? *v : fallback;
}

bool Settings::has(std::string_view name) const {
    std::shared_lock lock(m_mutex);
    return lookup(name) != nullptr;
}

bool truthy(const Value& v) {
    switch (v.type()) {
    case Value::value_t::boolean:
        return v.get<bool>();
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
        return v.get<double>() != 0.0;
    case Value::value_t::null:
    case Value::value_t::discarded:
        return false;
    default:
        return !v.empty();
    }
}

// An unknown name throws `SettingNotFound` from `get`; it does not count as false.
bool Settings::flag(std::string_view name) const {
    return truthy(get(name));
}

std::string Settings::text(std::string_view name) const {
    Value v = get(name);
    // Returned directly because `dump` would put quotes around a string; a number such as 60
    // becomes "60".
    if (v.is_string())
        return v.get<std::string>();
    return v.is_null() ? std::string() : v.dump();
}

long long Settings::integer(std::string_view name) const {
    Value v = get(name);
    // A real is cut toward zero, so 2.9 gives 2 and -2.9 gives -2. A string of digits is refused
    // below.
    if (v.is_number())
        return v.is_number_float() ? static_cast<long long>(v.get<double>()) : v.get<long long>();
    if (v.is_boolean())
        return v.get<bool>() ? 1 : 0;
    throw frame::KolvraneError("setting `" + std::string(name) + "` is not a number: " + v.dump());
}

double Settings::real(std::string_view name) const {
    Value v = get(name);
    if (v.is_number())
        return v.get<double>();
    throw frame::KolvraneError("setting `" + std::string(name) + "` is not a number: " + v.dump());
}

void Settings::set(std::string_view name, Value value) {
    std::unique_lock lock(m_mutex);
    m_assigned[std::string(name)] = std::move(value);
    // Raised after the value is stored and with the lock still held, so whoever sees the new
    // number also reads the new value.
    changed();
}

void Settings::setfallback(std::string_view name, Value value) {
    std::unique_lock lock(m_mutex);
    m_fallbacks[std::string(name)] = std::move(value);
    changed();
}

namespace {
std::mutex g_global_mutex;
std::atomic<Settings*> g_global{nullptr};
} // namespace

Settings& settings() {
    // The usual path takes no lock; acquire pairs with the release store below, so the object is
    // seen fully built.
    if (Settings* s = g_global.load(std::memory_order_acquire))
        return *s;
    std::lock_guard lock(g_global_mutex);
    // Another thread may have created the object while this one waited for the mutex.
    if (Settings* s = g_global.load(std::memory_order_relaxed))
        return *s;
    // If reading the environment throws, nothing is stored and the next call tries again.
    auto* created = new Settings(Settings::from_environment());
    g_global.store(created, std::memory_order_release);
    changed();
    return *created;
}

Settings& reload_settings() {
    std::lock_guard lock(g_global_mutex);
    // The previous object is kept alive on purpose: other threads may still hold it. It stays
    // reachable from the list of retired objects, which is what a leak checker expects of it.
    static auto* retired = new std::vector<Settings*>;
    // Built before the exchange, so a failed load leaves the current settings in place. Values
    // given to `set` or `setfallback` on the old object are not carried over.
    auto* created = new Settings(Settings::from_environment());
    if (Settings* previous = g_global.exchange(created, std::memory_order_acq_rel))
        retired->push_back(previous);
    // The constructor raised the number before the exchange, when readers could still get the old
    // object; raising it again makes them look up their values anew.
    changed();
    return *created;
}

} // namespace settingskit
