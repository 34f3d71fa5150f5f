/*
 * Turns the command line into an `Args` value or an error text. `parse_args` walks the arguments
 * once, and the first problem ends the walk with `error` set; `--help` ends it too, with `help`
 * set. Options may stand before or after the command, so whether a command takes an option is
 * tested in two places, both through `takes`. `check` runs last, over the complete result, and
 * judges operands and option values against the command.
 */
#include "cli/cli_args.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>

namespace cli {

namespace {

// A new command needs a name here, its options in `takes`, its operand rules in `check` and its
// lines in `usage`.
const std::set<std::string> kCommands = {"devices", "servers", "offers",  "history", "whoami",
                                         "login",   "logout",  "install", "update"};

// Exactly 13 ASCII digits; the empty string fails on its length.
bool is_serial(const std::string& text) {
    return text.size() == 13 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "2026-03-01" or "2026-03-01T10:15:00Z": compared as text with the records' UTC times.
bool is_date(const std::string& text) {
    // The date alone has 10 characters, the full form with time and "Z" has 20; lengths between
    // them pass for shortened times.
    if (text.size() < 10 || text.size() > 20)
        return false;
    for (std::size_t k = 0; k < text.size(); ++k) {
        const char c = text[k];
        const bool digit = std::isdigit(static_cast<unsigned char>(c)) != 0;
        // Positions 4 and 7 must hold "-", the other positions below 10 a digit. From position 10
        // on this condition is false and the next one decides.
        if ((k == 4 || k == 7) ? c != '-' : k < 10 && !digit)
            return false;
        if (k >= 10 && !digit && c != 'T' && c != ':' && c != 'Z')
            return false;
    }
    return true;
}

std::optional<double> seconds_of(const std::string& text) {
    try {
        std::size_t used = 0;
        const double value = std::stod(text, &used);
        // `used` is where the number ended, so "5s" fails with 1 used of 2 characters. The finite
        // test is needed for "nan", which would slip through both range comparisons. 3600 itself
        // is accepted, 0 is not.
        if (used != text.size() || !std::isfinite(value) || value <= 0 || value > 3600)
            return std::nullopt;
        return value;
    } catch (const std::exception&) {
        // `std::stod` throws both when there is no number and when it is out of range.
        return std::nullopt;
    }
}

// Which options each command takes besides the common ones.
bool takes(const std::string& command, const std::string& option) {
    if (option == "--device")
        return command == "install" || command == "history";
    if (option == "--since")
        return command == "history";
    if (option == "--all")
        return command == "update";
    if (option == "--yes")
        return command == "install" || command == "update";
    if (option == "--password-stdin")
        return command == "login";
    // True also for options that do not exist, so that `parse_args` goes on to report them as
    // unknown and not as unsuited to the command.
    return true;
}

// Returns the text of the first rule broken, or an empty string when all hold.
std::string check(Args& a) {
    const auto& ops = a.operands;
    if (a.command == "devices" || a.command == "servers" || a.command == "whoami" || a.command == "logout" ||
        a.command == "history") {
        if (!ops.empty())
            return a.command + " takes no operands";
    } else if (a.command == "offers") {
        for (const auto& op : ops)
            if (!is_serial(op))
                return "not a serial number: " + op;
    } else if (a.command == "login") {
        if (ops.size() > 1)
            return "login takes at most the user name (the password is never given on the command line)";
    } else if (a.command == "install") {
        if (ops.size() != 1)
            return "install takes one SLUG[@VERSION]";
        if (ops[0].empty() || ops[0].front() == '@' || ops[0].back() == '@')
            return "not a bundle: " + ops[0];
    } else if (a.command == "update") {
        // Both sides are true when `--all` comes with serial numbers and both are false when
        // neither is given; these are the two refused cases.
        if (a.all == !ops.empty())
            return "update takes --all or serial numbers, not both and not neither";
        for (const auto& op : ops)
            if (!is_serial(op))
                return "not a serial number: " + op;
    }
    if (a.device && !is_serial(*a.device))
        return "not a serial number: " + *a.device;
    if (a.since && !is_date(*a.since))
        return "not a date (YYYY-MM-DD or YYYY-MM-DDTHH:MM:SSZ): " + *a.since;
    return {};
}

} // namespace

Parsed parse_args(const std::vector<std::string>& argv) {
    Parsed out;
    Args& a = out.args;
    for (std::size_t k = 0; k < argv.size(); ++k) {
        const std::string& arg = argv[k];
        // Takes the following argument and moves `k` past it, so the loop does not see it again.
        // It is taken whatever it looks like: in "history --device --json" the device becomes
        // "--json", which `check` then refuses as a serial number.
        auto value = [&](const char* name) -> std::optional<std::string> {
            if (k + 1 >= argv.size()) {
                out.error = std::string(name) + " needs a value";
                return std::nullopt;
            }
            return argv[++k];
        };
        if (arg == "--help" || arg == "-h") {
            out.help = true;
            return out;
        }
        // Works only once the command is known; options that came earlier are caught after the
        // loop. It stands before the assignments, so an unsuited option is reported before its
        // value is looked at.
        if (arg.rfind("--", 0) == 0 && !a.command.empty() && !takes(a.command, arg)) {
            out.error = a.command + " does not take " + arg;
            return out;
        }
        if (arg == "--json") {
            a.json = true;
        } else if (arg == "--quiet" || arg == "-q") {
            a.quiet = true;
        } else if (arg == "--all") {
            a.all = true;
        } else if (arg == "--yes") {
            a.yes = true;
        } else if (arg == "--password-stdin") {
            a.password_stdin = true;
        } else if (arg == "--timeout" || arg == "--listen") {
            const auto text = value(arg.c_str());
            if (!text)
                return out;
            const auto seconds = seconds_of(*text);
            if (!seconds) {
                out.error = arg + " needs a number of seconds above 0 and up to 3600: " + *text;
                return out;
            }
            (arg == "--timeout" ? a.timeout : a.listen) = *seconds;
        } else if (arg == "--device" || arg == "--since") {
            const auto text = value(arg.c_str());
            if (!text)
                return out;
            (arg == "--device" ? a.device : a.since) = *text;
        } else if (arg == "--password" || arg.rfind("--password=", 0) == 0) {
            // Both spellings, "--password x" and "--password=x", end here with advice instead of
            // the plain unknown-option message. The value is not repeated in the error.
            out.error =
                "the password is never taken from the command line: use a terminal or --password-stdin";
            return out;
        } else if (arg.rfind("-", 0) == 0 && arg.size() > 1) {
            // Options are matched as whole words, so "--json=1" arrives here. A lone "-" does not:
            // it is handled as a command or operand.
            out.error = "unknown option " + arg;
            return out;
        } else if (a.command.empty()) {
            // The first argument that is not an option must be the command; later ones are its
            // operands.
            if (!kCommands.count(arg)) {
                out.error = "unknown command " + arg;
                return out;
            }
            a.command = arg;
        } else {
            a.operands.push_back(arg);
        }
    }
    if (a.command.empty()) {
        out.error = "no command given";
        return out;
    }
    // Options given before the command are checked once it is known.
    for (const auto& [on, name] :
         std::vector<std::pair<bool, const char*>>{{a.all, "--all"},
                                                   {a.yes, "--yes"},
                                                   {a.password_stdin, "--password-stdin"},
                                                   {a.device.has_value(), "--device"},
                                                   {a.since.has_value(), "--since"}})
        if (on && !takes(a.command, name)) {
            // Example: in "--all login" the command was still empty when `--all` was read, so it
            // was stored; here `takes` refuses it for "login".
            out.error = a.command + " does not take " + name;
            return out;
        }
    // An empty result leaves `error` empty, which is how success is told.
    out.error = check(a);
    return out;
}

// Fixed text: the defaults and exit statuses it names are not derived from any constant, so they
// have to be kept in step by hand.
std::string usage() {
    return "usage: kolvrane-cli COMMAND [OPTIONS]\n"
           "\n"
           "commands:\n"
           "  devices                      the devices heard, local and remote\n"
           "  servers                      the device manager servers heard\n"
           "  offers [SERIAL...]           what the online service offers, marked new/current/old\n"
           "  install SLUG[@VERSION] [--device SERIAL] [--yes]\n"
           "                               installs a bundle (its newest version by default)\n"
           "  update (--all | SERIAL...) [--yes]\n"
           "                               installs the newest offer of each device\n"
           "  history [--device SERIAL] [--since DATE]\n"
           "                               the installation history, newest first\n"
           "  whoami | login [USER] [--password-stdin] | logout\n"
           "                               the account of the online service\n"
           "\n"
           "options:\n"
           "  --json            one JSON object on standard output\n"
           "  --timeout SECONDS longest wait for an answer from the network (10)\n"
           "  --listen SECONDS  how long announcements are gathered (2)\n"
           "  --quiet           no progress lines on standard error\n"
           "  --yes             agree to firmware writes (required when firmware is due)\n"
           "\n"
           "exit status: 0 done, 1 failed, 2 usage, 3 nothing to do, 4 administrator rights\n"
           "needed, 5 network or online service unreachable\n";
}

} // namespace cli
