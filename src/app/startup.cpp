/*
 * Prepares process-wide state for start-up: environment variables, settings, the argument list and
 * the first log lines. For stored launcher flags, `stored_flags_for` strips the service options
 * from a flag string, and `merge_launcher_flags` adds a flag string to an argument list one token
 * at a time, parsing the list again after each addition. Both split on blanks and know no quoting,
 * so a value that contains a blank becomes two tokens.
 */
#include "app/startup.h"

#include "frame/cmdline.h"
#include "frame/locations.h"
#include "frame/log.h"
#include "frame/resources.h"
#include "frame/settings.h"

#include <QByteArray>
#include <QtGlobal>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace app {

// A setting that is absent, empty or not a string falls back to the built-in name.
std::string single_instance_mark() {
    const auto value = settingskit::settings().get_or("SINGLE_INSTANCE_MARK", "");
    return value.is_string() && !value.get<std::string>().empty() ? value.get<std::string>()
                                                                  : std::string(kSingleInstanceMark);
}

// The list starts empty and is handed out by reference, so what one caller stores is what later
// callers read.
std::vector<std::string>& process_arguments() {
    static std::vector<std::string> args;
    return args;
}

void set_startup_environment() {
    qputenv("INSTALLER_GUID", QByteArray(kInstallerGuid));
    qputenv("SETTINGSKIT_CATALOG", QByteArray::fromStdString(frame::resource({"variables"})));
}

nlohmann::ordered_json logs_sizes(const std::string& folder) {
    auto sizes = nlohmann::ordered_json::object();
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec)
        return sizes;
    std::vector<fs::path> files;
    for (const auto& entry : it)
        if (entry.path().filename().string().ends_with(".txt"))
            files.push_back(entry.path());
    // Directory order is unspecified and the JSON object keeps insertion order, so sorting makes
    // the result repeatable. A file whose size cannot be read, for instance because it has just
    // gone, is left out.
    std::sort(files.begin(), files.end());
    for (const auto& path : files) {
        auto size = fs::file_size(path, ec);
        if (!ec)
            sizes[path.string()] = size;
    }
    return sizes;
}

void assign_startup_settings() {
    auto& s = settingskit::settings();
    const auto& loc = frame::locations();
    s.set("DEVICE_SLUG", kLauncherSlug);
    s.set("IMGSTORE_ROOT", frame::resource({"images"}));
    s.set("logs_sizes_at_startup", logs_sizes(loc.kolvrane_log_folder));
    std::error_code ec;
    // Tests the folder at this moment: once something has created it, the answer is false.
    s.set("BRAND_NEW_USER", !fs::exists(loc.kolvrane_folder, ec));
}

namespace {

// The parse error of a whole argument list (program first); empty when it parses.
std::string parse_error(const std::vector<std::string>& args) {
    if (args.empty())
        return {};
    return frame::parse_options({args.begin() + 1, args.end()}, true).error;
}

} // namespace

// `args` parses again after every round of the loop, which is what lets an error be blamed on the
// token just added. With flags "--x 5", where "--x" needs a value, "--x" alone fails, "--x 5"
// parses, and both stay.
std::vector<std::string> merge_launcher_flags(std::vector<std::string> args, const std::string& flags) {
    std::vector<std::string> tokens;
    std::istringstream in(flags);
    for (std::string token; in >> token;)
        tokens.push_back(token);
    if (tokens.empty() || !parse_error(args).empty())
        return args;
    for (size_t k = 0; k < tokens.size(); ++k) {
        const std::string& token = tokens[k];
        // Compared as whole tokens: "--x=1" and "--x=2" count as different.
        if (std::find(args.begin(), args.end(), token) != args.end())
            continue;
        args.push_back(token);
        const std::string error = parse_error(args);
        if (error.empty())
            continue;
        // A value option takes the stored token after it as its value.
        if (k + 1 < tokens.size()) {
            args.push_back(tokens[k + 1]);
            if (parse_error(args).empty()) {
                // The next token has been used up as a value and must not be tried as a flag of
                // its own.
                ++k;
                continue;
            }
            // Takes back the trial value; the `pop_back` after this block takes back the option
            // itself. The next token then gets its own turn.
            args.pop_back();
        }
        args.pop_back();
        frame::w("Stored launcher flag", token, "ignored:", error);
    }
    return args;
}

namespace {

// Options that decide where the online service and the downloads come from and how they are
// checked: a stored file every local user can write must not set them for an elevated process.
constexpr const char* kGuardedOptions[] = {"--vorn-um-server", "--vorn-dfm-server",   "--nocv",
                                           "--nonetwork",      "--prepare-nonetwork", "--staging",
                                           "--staging-fw",     "--staging-fw-dev",    "--alpha"};

// Compares by prefix, so shortened spellings are caught too: "--noc=1" gives the name "--noc",
// with which "--nocv" begins. A bare "--" is turned away first, since it would be a prefix of
// every entry. When several entries match, the first one that the option table also holds is
// returned.
const frame::OptionSpec* guarded_option(const std::string& token) {
    if (!token.starts_with("--") || token.size() < 3)
        return nullptr;
    const std::string name = token.substr(0, token.find('='));
    for (const char* guarded : kGuardedOptions)
        if (std::string_view(guarded).starts_with(name))
            for (const auto& spec : frame::option_table())
                if (std::string_view(spec.name) == guarded)
                    return &spec;
    return nullptr;
}

} // namespace

FlagSplit split_service_flags(const std::vector<std::string>& tokens) {
    FlagSplit split;
    for (std::size_t k = 0; k < tokens.size(); ++k) {
        const auto* spec = guarded_option(tokens[k]);
        if (!spec) {
            split.kept.push_back(tokens[k]);
            continue;
        }
        split.service.push_back(tokens[k]);
        // A value written as "--option=value" is already inside the token. Otherwise the next
        // token goes along, unless it begins with "-" and so looks like an option; left behind in
        // `kept`, a value would turn into a stray argument.
        if (spec->kind == frame::OptionKind::Value && tokens[k].find('=') == std::string::npos &&
            k + 1 < tokens.size() && !tokens[k + 1].starts_with("-"))
            split.service.push_back(tokens[++k]);
    }
    return split;
}

// The kept tokens are joined with single blanks, so the original spacing is not preserved. Nothing
// is logged when no service option was found.
std::string stored_flags_for(const std::string& flags) {
    std::istringstream in(flags);
    std::vector<std::string> tokens;
    for (std::string token; in >> token;)
        tokens.push_back(token);
    const FlagSplit split = split_service_flags(tokens);
    std::string kept;
    for (const auto& token : split.kept)
        kept += (kept.empty() ? "" : " ") + token;
    if (!split.service.empty()) {
        std::string dropped;
        for (const auto& token : split.service)
            dropped += (dropped.empty() ? "" : " ") + token;
        frame::w("Stored launcher flags ignored (they come only from the command line):", dropped);
    }
    return kept;
}

void write_banner(const std::vector<std::string>& args, bool admin) {
    const std::string rule(79, '-');
    std::string joined;
    for (const auto& a : args)
        joined += (joined.empty() ? "" : " ") + a;
    auto& s = settingskit::settings();
    frame::i(rule);
    frame::i(joined);
    frame::i("admin:", admin);
    frame::i(" UM: " + s.text("VORN_UM_SERVER"));
    frame::i(" DM: " + s.text("VORN_DFM_SERVER"));
    frame::i(rule);
}

void write_hardfault(const std::string& text) {
    // Binary mode keeps line ends as given, also on Windows.
    std::ofstream out("hardfault.txt", std::ios::binary | std::ios::trunc);
    out << text;
}

} // namespace app
