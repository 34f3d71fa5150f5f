#include "frame/cmdline.h"

#include "frame/locations.h"
#include "frame/log.h"
#include "frame/preferences.h"
#include "frame/settings.h"
#include "platform/os.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <regex>

namespace frame {

using Json = nlohmann::ordered_json;
using settingskit::settings;

// The order here is also the order in the usage text and in the list of ambiguous matches. A new
// name can make an abbreviation ambiguous that used to work.
const std::vector<OptionSpec>& option_table() {
    using K = OptionKind;
    static const std::vector<OptionSpec> table = {
        {"--noscan", K::Flag, "SCAN", true, true},
        {"--usagemap", K::Flag, "USAGE_MAP", true, true},
        {"--localonly", K::Flag, "LOCALONLY", true, true},
        {"--manufacturing", K::Flag, "MANUFACTURING", true, true},
        {"--use-device", K::Value, "USE_DEVICE", true, true},
        {"--kfx-mode", K::Value, "KFX_MODE", true, true},
        {"--all-bundles", K::Flag, "ALL_BUNDLES", true, true},
        {"--use-vorn", K::Flag, "USE_VORN", true, true},
        {"--test-mode", K::Value, "TEST_MODE", true, true},
        {"--nocv", K::Flag, "NOCV", true, true},
        {"--cust-req", K::Flag, "USE_CUSTOM_REQUEST", true, true},
        {"--vorn-um-server", K::Value, "VORN_UM_SERVER", true, true},
        {"--vorn-dfm-server", K::Value, "VORN_DFM_SERVER", true, true},
        {"--nonetwork", K::Flag, "NONETWORK", true, true},
        {"--prepare-nonetwork", K::Flag, "PREPARE_NONETWORK", true, false},
        {"--forget", K::Flag, "FORGET", true, true},
        {"--log-requests", K::Flag, "LOG_VORN_REQUEST_RESPONSE", true, false},
        {"--first-run", K::Flag, "FIRST_RUN", true, true},
        {"--development", K::Flag, "DEVELOPMENT", true, true},
        {"--debugserver", K::Flag, "DEBUG_SERVER", false, true},
        {"--devfeatures", K::Flag, "DEVFEATURES", false, true},
        {"--staging", K::Flag, "STAGING", false, true},
        {"--staging-fw", K::Flag, "STAGING_FW", false, true},
        {"--staging-fw-dev", K::Flag, "STAGING_FW_DEV", false, true},
        {"--alpha", K::Flag, "ALPHA", false, true},
        {"--no-animations", K::Flag, "NO_ANIMATIONS", false, true},
        {"--panel-drag-top", K::Flag, "PANEL_DRAG_TOP", false, true},
        {"--object-resource-mapping", K::Flag, "OBJECT_RESOURCE_MAPPING", false, true},
        {"--dont-load-kfx", K::Flag, "DONT_LOAD_KFX", false, true},
    };
    return table;
}

namespace {

// The pointers stay valid because the table is static and never changes.
std::vector<const OptionSpec*> entry_options(bool launcher) {
    std::vector<const OptionSpec*> out;
    for (const auto& o : option_table())
        if (launcher ? o.launcher : o.panel)
            out.push_back(&o);
    return out;
}

bool looks_like_negative_number(const std::string& s) {
    // Matches "-5", "-.5" and "-0.25", but not "-5." or "-1e3", which therefore count as options.
    static const std::regex number(R"(-\d+$|-\d*\.\d+$)");
    return std::regex_match(s, number);
}

// An argument that would be read as an option, so it cannot be a value.
bool is_option_like(const std::string& s) {
    // A lone "-" and the empty string can be values, and so can a negative number.
    return s.size() > 1 && s[0] == '-' && !looks_like_negative_number(s);
}

std::string program_name() {
    std::string slug = settings().get_or("DEVICE_SLUG", "").get<std::string>();
    // The cast is needed because toupper is undefined for negative char values. An empty slug is
    // left alone, as it has no first letter.
    if (!slug.empty())
        slug[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(slug[0])));
    return slug + " Control Panel";
}

void fail_with_usage(bool launcher, const std::string& error) {
    std::string text = usage_text(launcher, error);
    std::fwrite(text.data(), 1, text.size(), stderr);
    e("Usage error:", error);
    // Worker threads are running by now: the static destructors that exit() would run could
    // pull their objects away from under them. The log is written unbuffered; closed here.
    KolvraneLogger::close();
    std::fflush(nullptr);
    platform::terminate_process(2);
}

// Sets the fallbacks common to both entries (the options themselves, step 2).
void set_option_fallbacks(const Json& values) {
    auto& s = settings();
    for (const auto& [name, value] : values.items()) {
        // The option is the negative of its setting: --noscan parses to true and gives SCAN false,
        // while leaving it out gives true.
        if (name == "SCAN")
            s.setfallback("SCAN", !value.get<bool>());
        else if (name == "MANUFACTURING") {
            // Either the option or the environment variable turns this on; only the exact text "1"
            // counts.
            const char* env = std::getenv("KOLVRANE_MANUFACTURING");
            s.setfallback(name, value.get<bool>() || (env && std::string(env) == "1"));
        } else if (name == "VORN_UM_SERVER")
            s.setfallback(name, value.is_null() ? Json(frame::endpoints::vorn_um_production) : value);
        else if (name == "VORN_DFM_SERVER")
            s.setfallback(name, value.is_null() ? Json(frame::endpoints::vorn_dfm_production) : value);
        else
            s.setfallback(name, value);
    }
}

} // namespace

// Unknown options and positional arguments are skipped without an error, and the last of a
// repeated option wins. On an error the values gathered so far are returned too, so callers must
// look at the error first.
ParsedOptions parse_options(const std::vector<std::string>& args, bool launcher) {
    const auto options = entry_options(launcher);
    ParsedOptions out;
    for (const auto* o : options)
        out.values[o->setting] = o->kind == OptionKind::Flag ? Json(false) : Json();

    for (size_t k = 0; k < args.size(); ++k) {
        const std::string& arg = args[k];
        if (arg == "--")
            break;
        if (!arg.starts_with("--") || arg.size() == 2)
            continue;
        const auto eq = arg.find('=');
        const std::string name = arg.substr(0, eq);
        std::vector<const OptionSpec*> matches;
        for (const auto* o : options) {
            // An exact name beats the options it is a prefix of: --staging is taken although
            // --staging-fw starts with it.
            if (name == o->name) {
                matches = {o};
                break;
            }
            // Abbreviations are matched among this entry's own options. For the panel, --dev fits
            // both --development and --devfeatures and is ambiguous.
            if (std::string_view(o->name).starts_with(name))
                matches.push_back(o);
        }
        if (matches.empty())
            continue;
        if (matches.size() > 1) {
            std::string list;
            for (const auto* o : matches)
                list += (list.empty() ? "" : ", ") + std::string(o->name);
            out.error = "ambiguous option: " + name + " could match " + list;
            return out;
        }
        const OptionSpec& o = *matches.front();
        if (o.kind == OptionKind::Flag) {
            // A flag takes no value, so --nocv=1 is an error rather than being read as true.
            if (eq != std::string::npos) {
                out.error = "argument " + std::string(o.name) + ": ignored explicit argument '" +
                            arg.substr(eq + 1) + "'";
                return out;
            }
            out.values[o.setting] = true;
        } else if (eq != std::string::npos) {
            // The part after the equals sign is taken unchecked, so this form can pass a value
            // that begins with a dash.
            out.values[o.setting] = arg.substr(eq + 1);
        } else if (k + 1 < args.size() && !is_option_like(args[k + 1])) {
            // The increment consumes the value, so the loop does not examine it as an option of
            // its own.
            out.values[o.setting] = args[++k];
        } else {
            out.error = "argument " + std::string(o.name) + ": expected one argument";
            return out;
        }
    }
    return out;
}

std::string usage_text(bool launcher, const std::string& error) {
    const std::string prog = program_name();
    std::string usage = "usage: " + prog;
    for (const auto* o : entry_options(launcher)) {
        std::string meta = o->setting;
        // A value option shows its setting name as the placeholder, as in [--use-device
        // USE_DEVICE].
        usage += o->kind == OptionKind::Flag ? " [" + std::string(o->name) + "]"
                                             : " [" + std::string(o->name) + " " + meta + "]";
    }
    return usage + "\n" + prog + ": error: " + error + "\n";
}

void register_parser_fallbacks() {
    settings().setfallback("LOG_IFACES", false);
}

void parse_launcher_cmd_args(const std::vector<std::string>& argv) {
    register_parser_fallbacks();
    // Skips the program name; the test for an empty argv keeps the start from passing the end.
    std::vector<std::string> args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
    ParsedOptions parsed = parse_options(args, true);
    if (!parsed.error.empty())
        fail_with_usage(true, parsed.error);

    auto& s = settings();
    // These must be set before BUILD_TYPE is chosen below, since that reads STAGING.
    for (const char* name : {"ALPHA", "STAGING", "STAGING_FW", "STAGING_FW_DEV"})
        s.set(name, false);
    set_option_fallbacks(parsed.values);
    s.setfallback("DEBUG_SERVER", false);
    s.setfallback("DEVFEATURES", false);
    s.setfallback("BUILD_TYPE", settingskit::truthy(s.get("STAGING")) ? "STAGING" : "PRODUCTION");
    s.setfallback("NEW_LAUNCHER", false);
    s.setfallback("GUITAR_CABS_WITH_GAIN", false);
}

void parse_cmd_args(const std::vector<std::string>& argv) {
    register_parser_fallbacks();
    std::vector<std::string> args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
    ParsedOptions parsed = parse_options(args, false);
    if (!parsed.error.empty())
        fail_with_usage(false, parsed.error);

    auto& s = settings();
    set_option_fallbacks(parsed.values);
    s.setfallback("BUILD_TYPE", settingskit::truthy(s.get("STAGING")) ? "STAGING" : "PRODUCTION");
    s.setfallback("NEW_LAUNCHER", false);
    s.setfallback("GUITAR_CABS_WITH_GAIN", false);

    namespace ep = frame::endpoints;
    const char* env_staging = std::getenv("KOLVRANE_STAGING");
    // Either staging firmware option, or the variable being "1", switches the whole panel to
    // staging. This has to come before the server choices, which read STAGING.
    if (s.flag("STAGING_FW") || s.flag("STAGING_FW_DEV") || (env_staging && std::string(env_staging) == "1"))
        s.set("STAGING", true);
    const bool staging = s.flag("STAGING");
    s.set("CP_SERVER", staging ? ep::cp_server_staging : ep::cp_server_production);
    std::string fwu = ep::fwu_server_production;
    if (s.flag("STAGING_FW"))
        fwu = ep::fwu_server_staging;
    // Tested last, so development firmware wins when both options are given. Plain --staging
    // leaves the firmware server at production.
    if (s.flag("STAGING_FW_DEV"))
        fwu = ep::fwu_server_development;
    s.set("FWU_SERVER", fwu);
    if (s.flag("USE_VORN")) {
        const std::pair<const char*, std::array<const char*, 3>> servers[] = {
            {"VORN_UM_SERVER", {ep::vorn_um_production, ep::vorn_um_staging, ep::vorn_um_alpha}},
            {"VORN_DFM_SERVER", {ep::vorn_dfm_production, ep::vorn_dfm_staging, ep::vorn_dfm_alpha}},
        };
        for (const auto& [name, addr] : servers) {
            // Only an address that is still the production one is replaced, so a server named on
            // the command line survives.
            if (s.text(name) != addr[0])
                continue;
            if (staging)
                s.set(name, addr[1]);
            // Comes after the staging choice and overrides it: --use-vorn --staging --alpha ends
            // with the alpha addresses.
            if (s.flag("ALPHA"))
                s.set(name, addr[2]);
        }
    }
    preferences::load();
    // Set after the load, so this run's option decides and not the loaded value.
    preferences::set("animations", !s.flag("NO_ANIMATIONS"));
}

} // namespace frame
