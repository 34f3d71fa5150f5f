/*
 * Installs, starts, stops and queries the server's background service through the system's own
 * tools: sc, netsh and powercfg on Windows, launchctl and killall on macOS. make_service_control()
 * chooses the implementation, and commands run through the CommandRunner it is given. On Windows a
 * stop or delete is only a request, so wait_until() polls until it has taken effect. On macOS the
 * executable path and the autostart flag live in a property list, which the functions at the end
 * create, read and change as text. Many failing commands are only logged, so a normal return does
 * not prove that each step worked.
 */
#include "sw_bundle/service_control.h"

#include "frame/locations.h"
#include "frame/log.h"
#include "platform/raw_file.h"

#include <QDomDocument>
#include <QFile>
#include <QString>
#include <QTextStream>
#include <QXmlStreamWriter>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace sw_bundle {

using frame::driver_daemon_plist_path;
using frame::server_plist_path;
using frame::server_process_osx_name;
using frame::server_process_win_name;
using frame::server_process_win_old_name;
using frame::server_service_osx_name;
using frame::server_service_win_name;

namespace {

constexpr double kCommandTimeout = 120.0;

// For log lines only: nothing is quoted, so an argument with a space in it reads as two.
std::string command_text(const std::string& program, const std::vector<std::string>& args) {
    std::string out = program;
    for (const auto& a : args)
        out += " " + a;
    return out;
}

// The exit code counts only when the program was started at all.
bool succeeded(const platform::CommandResult& r) {
    return r.started && r.exit_code == 0;
}

std::string failure_text(const platform::CommandResult& r) {
    std::string text = r.output + r.errors;
    if (!r.started)
        return "not started: " + text;
    return "exit code " + std::to_string(r.exit_code) + ": " + text;
}

// A file that cannot be opened gives an empty string, which the property list functions then treat
// as unreadable XML.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The property list is root's alone (rw-------) from its first byte, and replaced whole.
void write_plist(const std::string& path, const std::string& text) {
    // replace_file() reports failure through its return value; an empty text means success.
    const std::string error = platform::replace_file(path, text, 0600);
    if (!error.empty())
        throw ServiceControlError(error);
}

// Dotted integer versions, compared as lists of integers.
std::optional<std::vector<long long>> parse_version(const std::string& name) {
    std::vector<long long> parts;
    std::stringstream ss(name);
    for (std::string piece; std::getline(ss, piece, '.');) {
        // all_of is true for an empty range, so the empty piece in "1..2" needs its own test.
        // Signs and letters are refused too, as in "1.0b".
        if (piece.empty() ||
            !std::all_of(piece.begin(), piece.end(), [](unsigned char c) { return std::isdigit(c); }))
            return std::nullopt;
        // A piece can be all digits and still not fit a long long; stoll then throws, and the name
        // counts as no version.
        try {
            parts.push_back(std::stoll(piece));
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    // getline yields no last empty piece, so "1.2." would otherwise pass as 1.2. The test for no
    // parts comes first because back() must not be called on an empty name.
    if (parts.empty() || name.back() == '.')
        return std::nullopt;
    return parts;
}

} // namespace

ServicePaths default_service_paths() {
    return {frame::locations().server_versions_folder, server_plist_path, driver_daemon_plist_path};
}

// ---------------------------------------------------------------- Windows

WindowsServiceControl::WindowsServiceControl(platform::CommandRunner& runner,
                                             std::function<void(int)> exit_process, ServiceWait wait)
    : m_runner(runner), m_exit(std::move(exit_process)), m_wait(std::move(wait)) {
    // Both functions can be replaced by the caller. They belong together: wait_until() measures
    // its limit with now(), so a replaced sleep must move that clock forward or the wait may not
    // end.
    if (!m_wait.now)
        m_wait.now = [] {
            return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
        };
    if (!m_wait.sleep)
        m_wait.sleep = [](double seconds) {
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        };
}

// The condition is tested before the first sleep, so one already met costs no delay, and it is
// tested once even with a limit of 0. With a limit of 30 and an interval of 1, quick checks run at
// 0, 1, 2 and so on up to 30. Time spent in done() counts towards the limit, and the last sleep
// and check can run past it.
bool WindowsServiceControl::wait_until(const std::function<bool()>& done) {
    const double start = m_wait.now();
    for (;;) {
        if (done())
            return true;
        if (m_wait.now() - start >= m_wait.limit_seconds)
            return false;
        m_wait.sleep(m_wait.interval_seconds);
    }
}

// Arguments go to the program as a list, never through the command interpreter, so no
// folder name can change the command.
platform::CommandResult WindowsServiceControl::sc(const std::vector<std::string>& arguments) {
    return m_runner.run("sc", arguments, kCommandTimeout);
}

// A query that fails, as it does for a service that is not installed, is logged and read as not
// running.
bool WindowsServiceControl::is_server_service_running() {
    auto r = sc({"query", server_service_win_name});
    if (!succeeded(r)) {
        frame::e("Check service running: " + failure_text(r));
        return false;
    }
    // The first line with STATE decides. A service that is still starting shows START_PENDING
    // there and does not count as running.
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);)
        if (line.find("STATE") != std::string::npos)
            return line.find("RUNNING") != std::string::npos;
    return false;
}

void WindowsServiceControl::start_server_service() {
    auto r = sc({"start", server_service_win_name});
    if (!succeeded(r))
        throw ServiceControlError("Cannot start " + std::string(server_service_win_name) + ": " +
                                  failure_text(r));
}

void WindowsServiceControl::stop_server_service() {
    if (!is_server_service_running())
        return;
    auto r = sc({"stop", server_service_win_name});
    if (!succeeded(r))
        throw ServiceControlError("Cannot stop " + std::string(server_service_win_name) + ": " +
                                  failure_text(r));
    // "sc stop" only asks; the service may take a while to get there.
    const bool stopped = wait_until([this] {
        auto q = sc({"query", server_service_win_name});
        if (!succeeded(q))
            return true; // gone altogether
        // While the service shuts down the line reads STOP_PENDING, which does not contain
        // STOPPED, so the polling goes on.
        std::istringstream lines(q.output);
        for (std::string line; std::getline(lines, line);)
            if (line.find("STATE") != std::string::npos)
                return line.find("STOPPED") != std::string::npos;
        return false;
    });
    if (!stopped)
        throw ServiceControlError(std::string(server_service_win_name) + " did not stop within " +
                                  std::to_string(static_cast<int>(m_wait.limit_seconds)) + " s");
}

// Each failed query counts as not installed, whatever its cause. delete_server_service() polls
// this to learn when the service is gone.
bool WindowsServiceControl::is_server_service_installed() {
    auto r = sc({"query", server_service_win_name});
    if (!succeeded(r)) {
        frame::d("Service query failed:", failure_text(r));
        return false;
    }
    return true;
}

void WindowsServiceControl::install_server_service(const std::string& folder, bool autostart) {
    // The old service must be gone before the create below. This throws when it does not stop or
    // disappear in time, and then nothing new is created.
    delete_server_service();
    // A folder may hold the program only under its old name. It is copied, not renamed, so the old
    // name stays usable; copy_file throws when neither file exists.
    const fs::path exe = fs::path(folder) / server_process_win_name;
    if (!fs::exists(exe))
        fs::copy_file(fs::path(folder) / server_process_win_old_name, exe);
    // The path is stored with the service and used later from another working directory, so it has
    // to be absolute.
    const std::string exe_path = fs::absolute(exe).make_preferred().string();
    auto logged = [](const platform::CommandResult& r) {
        if (!succeeded(r))
            frame::e("Output: " + r.output + r.errors);
    };
    // sc expects "binPath=" and its value as separate arguments. The quotes around the path keep a
    // folder such as "Program Files" from ending the program name at the space.
    logged(sc({"create", server_service_win_name, "binPath=", "\"" + exe_path + "\"",
               "DisplayName=", server_service_win_name, "start=", autostart ? "auto" : "demand"}));
    logged(m_runner.run(exe_path, {"install"}, kCommandTimeout));
    // Puts the service's own SID into its process token, so that permissions can name this one
    // service.
    logged(sc({"sidtype", server_service_win_name, "unrestricted"}));

    struct Rule {
        const char* name;
        const char* dir;
        const char* description;
    };
    const Rule rules[] = {{"Kolvrane inbound rule", "in", "Allow Kolvrane Manager incoming connections"},
                          {"Kolvrane outbound rule", "out", "Allow Kolvrane Manager outgoing connections"}};
    auto netsh = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"advfirewall", "firewall"});
        auto r = m_runner.run("netsh", args, kCommandTimeout);
        if (!succeeded(r))
            frame::e(command_text("netsh", args) + ": " + failure_text(r));
    };
    // netsh adds a second rule under an existing name instead of replacing the first, so repeated
    // installations would pile up duplicates. On a first installation there is nothing to delete,
    // and the failure is only logged.
    for (const auto& rule : rules)
        netsh({"delete", "rule", std::string("name=") + rule.name});
    for (const auto& rule : rules)
        netsh({"add", "rule", std::string("name=") + rule.name, std::string("dir=") + rule.dir,
               "action=allow", std::string("service=") + server_service_win_name,
               std::string("description=") + rule.description});

    // For powercfg 0 means never. The disk, standby and hibernate timeouts are switched off for
    // mains (ac) and battery (dc) alike, so the machine does not go to sleep under the server.
    // These are settings of the whole machine, not of the service.
    for (const char* setting : {"-disk-timeout-ac", "-disk-timeout-dc", "-standby-timeout-ac",
                                "-standby-timeout-dc", "-hibernate-timeout-ac", "-hibernate-timeout-dc"}) {
        std::vector<std::string> args{"-change", setting, "0"};
        auto r = m_runner.run("powercfg", args, kCommandTimeout);
        if (!succeeded(r))
            frame::e(command_text("powercfg", args) + ": " + failure_text(r));
    }
}

void WindowsServiceControl::delete_server_service() {
    // Throws when the service does not stop in time, and the delete command is then not sent.
    stop_server_service();
    if (!is_server_service_installed()) {
        frame::d("Service not installed won't delete");
        return;
    }
    frame::d("Deleting service");
    auto r = sc({"delete", server_service_win_name});
    if (!succeeded(r)) {
        frame::e("Delete service: " + failure_text(r));
        return;
    }
    // A deleted service lingers ("marked for deletion") until its last handle closes; creating
    // it again before that fails.
    if (!wait_until([this] { return !is_server_service_installed(); }))
        throw ServiceControlError(std::string(server_service_win_name) +
                                  " is still marked for deletion after " +
                                  std::to_string(static_cast<int>(m_wait.limit_seconds)) + " s");
}

// sc prints AUTO_START or DEMAND_START as the start type, matching the "auto" and "demand" used
// when creating. A failed query reads as no autostart.
bool WindowsServiceControl::get_server_service_autostart() {
    auto r = sc({"qc", server_service_win_name});
    if (!succeeded(r)) {
        frame::e("Get service auto start: " + failure_text(r));
        return false;
    }
    return r.output.find("AUTO_START") != std::string::npos;
}

void WindowsServiceControl::set_server_service_autostart(bool autostart) {
    auto r = sc({"config", server_service_win_name, "start=", autostart ? "auto" : "demand"});
    if (!succeeded(r))
        frame::e("Set service auto start: " + failure_text(r));
}

void WindowsServiceControl::self_restart_server_service() {
    m_exit(0);
}

// ---------------------------------------------------------------- macOS

MacServiceControl::MacServiceControl(platform::CommandRunner& runner, ServicePaths paths,
                                     std::function<void()> become_root, std::function<void(int)> exit_process)
    : m_runner(runner), m_paths(std::move(paths)), m_become_root(std::move(become_root)),
      m_exit(std::move(exit_process)) {}

// Both directions share this code. Root comes first because the commands and the property list
// need it. A failing command is logged and the next one still runs.
void MacServiceControl::start_stop(bool start) {
    m_become_root();
    // A kill is not a successful exit, so launchd may start the server again under its KeepAlive
    // rule; the unload further down ends that. killall also fails when no such process runs, which
    // is harmless here.
    if (!start) {
        for (const char* process : {server_process_osx_name, "KolvraneDriverDaemon"}) {
            auto r = m_runner.run("/usr/bin/killall", {"-9", process}, kCommandTimeout);
            if (!succeeded(r))
                frame::e("killall " + std::string(process) + ": " + failure_text(r));
        }
    }
    // The first start has no property list yet, so one is made for the newest version folder, with
    // autostart on. When no version folder is found the name falls back to 1.0.0, and
    // install_server_service() throws if that folder does not exist.
    if (start && !fs::exists(m_paths.server_plist_path)) {
        const fs::path latest = fs::path(m_paths.server_versions_folder) /
                                latest_installed_server_version(m_paths.server_versions_folder);
        install_server_service(latest.string(), true);
    }
    // The driver daemon is handled before the server, when starting and when stopping.
    for (const std::string& plist : {m_paths.driver_daemon_plist_path, m_paths.server_plist_path}) {
        const std::vector<std::vector<std::string>> commands = {
            {start ? "load" : "unload", "-w", "-F", plist},
            {start ? "start" : "stop", plist},
        };
        for (const auto& args : commands) {
            frame::i(command_text("/bin/launchctl", args));
            auto r = m_runner.run("/bin/launchctl", args, kCommandTimeout);
            if (!succeeded(r))
                frame::e(command_text("/bin/launchctl", args) + ": " + failure_text(r));
        }
    }
}

void MacServiceControl::start_server_service() {
    start_stop(true);
}
void MacServiceControl::stop_server_service() {
    start_stop(false);
}

// launchctl knows only loaded jobs, so a property list that lies on disk but was not loaded counts
// as not installed.
bool MacServiceControl::is_server_service_installed() {
    auto r = m_runner.run("/bin/launchctl", {"list", server_service_osx_name}, kCommandTimeout);
    if (!succeeded(r)) {
        frame::d("launchctl list:", failure_text(r));
        return false;
    }
    return true;
}

void MacServiceControl::install_server_service(const std::string& folder, bool autostart) {
    std::vector<fs::path> bundles;
    for (const auto& entry : fs::directory_iterator(folder)) // a missing folder fails here
        if (entry.is_directory() && entry.path().filename().string().ends_with(".app"))
            bundles.push_back(entry.path());
    if (bundles.empty())
        throw ServiceControlError("Can't find server app bundle in " + folder);
    // Directory order is unspecified; sorting makes the choice among several bundles the same each
    // time.
    std::sort(bundles.begin(), bundles.end());
    const fs::path exe = bundles.front() / "Contents" / "MacOS" / server_process_osx_name;
    // Only the file is written here. Loading and starting the job is left to start_stop().
    write_plist(m_paths.server_plist_path, server_plist_text(exe.string(), autostart));
}

void MacServiceControl::delete_server_service() {
    try {
        stop_server_service();
    } catch (const std::exception&) {
    }
}

bool MacServiceControl::get_server_service_autostart() {
    if (!fs::exists(m_paths.server_plist_path))
        return false;
    return plist_run_at_load(read_text(m_paths.server_plist_path));
}

void MacServiceControl::set_server_service_autostart(bool autostart) {
    if (!fs::exists(m_paths.server_plist_path))
        return;
    const std::string text = plist_with_run_at_load(read_text(m_paths.server_plist_path), autostart);
    // An empty text means that the list could not be parsed or has no RunAtLoad value; the file is
    // then left as it was.
    if (text.empty()) {
        frame::e("Cannot set RunAtLoad in " + m_paths.server_plist_path);
        return;
    }
    write_plist(m_paths.server_plist_path, text);
}

void MacServiceControl::self_restart_server_service() {
    // The exit must look like a failure: the property list tells launchd to restart the server
    // only after an unsuccessful exit, so a 0 would leave it stopped.
    m_exit(-1);
}

// ---------------------------------------------------------------- shared

std::unique_ptr<ServiceControl> make_service_control(platform::Os os) {
    // An exit status holds one byte on macOS, so -1 becomes 255, which is still non-zero, and 0
    // stays 0.
    auto exit_process = [](int code) { platform::terminate_process(code & 0xFF); };
    switch (os) {
    case platform::Os::Windows:
        return std::make_unique<WindowsServiceControl>(platform::system_command_runner(), exit_process);
    case platform::Os::MacOS:
        return std::make_unique<MacServiceControl>(platform::system_command_runner(), default_service_paths(),
                                                   platform::become_root, exit_process);
    default:
        return std::make_unique<UnknownOsServiceControl>();
    }
}

std::string latest_installed_server_version(const std::string& folder) {
    std::optional<std::vector<long long>> best;
    std::string best_name = "1.0.0";
    // With the error code a missing folder gives an empty loop and the default name instead of an
    // exception.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        auto parsed = parse_version(name);
        if (!parsed) {
            frame::i(name + " is not a version folder");
            continue;
        }
        // Lists compare number by number, so 2.10.0 beats 2.9.4, where a text comparison would
        // choose the latter. The first version found is taken even when it is below the default,
        // and of two equal ones such as 1.2 and 1.02 the first met stays. The name is kept as
        // written because callers build a path from it.
        if (!best || *parsed > *best) {
            best = parsed;
            best_name = name;
        }
    }
    return best_name;
}

// The stream writer escapes characters such as & in the executable's path, which joining strings
// would not do.
std::string server_plist_text(const std::string& executable, bool autostart) {
    QString text;
    QXmlStreamWriter xml(&text);
    xml.setAutoFormatting(true);
    // A negative indent means tabs, here one for each level.
    xml.setAutoFormattingIndent(-1);
    xml.writeStartDocument("1.0");
    xml.writeDTD(
        R"(<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">)");
    xml.writeStartElement("plist");
    xml.writeAttribute("version", "1.0");
    xml.writeStartElement("dict");
    xml.writeTextElement("key", "Label");
    xml.writeTextElement("string", server_service_osx_name);
    xml.writeTextElement("key", "ProgramArguments");
    xml.writeStartElement("array");
    xml.writeTextElement("string", QString::fromStdString(executable));
    xml.writeTextElement("string", "runsasosxdaemon");
    xml.writeEndElement();
    xml.writeTextElement("key", "RunAtLoad");
    // Property lists write a boolean as an empty element named true or false, not as text.
    xml.writeEmptyElement(autostart ? "true" : "false");
    // SuccessfulExit false means that launchd restarts the server unless it exited with 0.
    // self_restart_server_service() depends on this entry.
    xml.writeTextElement("key", "KeepAlive");
    xml.writeStartElement("dict");
    xml.writeTextElement("key", "SuccessfulExit");
    xml.writeEmptyElement("false");
    xml.writeEndElement();
    // Without this, launchd would kill the processes left in the server's process group when the
    // server itself exits.
    xml.writeTextElement("key", "AbandonProcessGroup");
    xml.writeEmptyElement("true");
    xml.writeEndElement();
    xml.writeEndElement();
    xml.writeEndDocument();
    return text.toStdString();
}

namespace {
// The element that follows <key>RunAtLoad</key> in the top-level dictionary. The key must be
// plain text: one with a comment or processing instruction inside would read as RunAtLoad here
// but be written back with a line break inside it, and the change would not read back.
QDomElement run_at_load_value(const QDomDocument& doc) {
    // Only direct children are looked at, so a key of the same name in a nested dictionary is not
    // taken. The value is found by position, as the next element after the key.
    QDomElement dict = doc.documentElement().firstChildElement("dict");
    for (QDomElement e = dict.firstChildElement(); !e.isNull(); e = e.nextSiblingElement())
        if (e.tagName() == "key" && e.childNodes().size() == 1 && e.firstChild().isText() &&
            e.text() == "RunAtLoad")
            return e.nextSiblingElement();
    return {};
}
} // namespace

bool plist_run_at_load(const std::string& plist_text) {
    QDomDocument doc;
    if (!doc.setContent(QString::fromStdString(plist_text)))
        return false;
    // A null element has an empty tag name, so a missing key reads as false.
    return run_at_load_value(doc).tagName() == "true";
}

// Returns an empty text when the list cannot be parsed or has no RunAtLoad value; a missing key is
// not added.
std::string plist_with_run_at_load(const std::string& plist_text, bool value) {
    QDomDocument doc;
    if (!doc.setContent(QString::fromStdString(plist_text)))
        return {};
    QDomElement old = run_at_load_value(doc);
    if (old.isNull())
        return {};
    // The old element is swapped whatever its type, and the other entries of the dictionary stay.
    old.parentNode().replaceChild(doc.createElement(value ? "true" : "false"), old);
    QString out;
    QTextStream stream(&out);
    // Saving starts at the root element, so the XML declaration and the DOCTYPE are not in the
    // result; plist_run_at_load() can read it without them.
    doc.documentElement().save(stream, 4);
    return out.toStdString();
}

} // namespace sw_bundle
