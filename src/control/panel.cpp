/*
 * Finds, starts and recognises the control panel of one device type, optionally tied to one serial
 * number. The constructor turns a serial or slug into the slug that names the folder; the download
 * fills that folder, and start launches the program found in the installed version.
 * start_arguments puts the serial on the command line, and version_running later looks for that
 * same argument among the running processes, so the two must agree on its form.
 */
#include "control/panel.h"

#include "control/system_seams.h"
#include "dev/device_catalog.h"
#include "frame/log.h"
#include "frame/text.h"
#include "toolkit/process.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace fs = std::filesystem;

namespace control {

namespace {

// Exactly 13 characters, all digits; other text, the empty string included, is looked up as a
// slug.
bool is_serial_number(const std::string& text) {
    return text.size() == 13 &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// A failed serial lookup is swallowed so that info stays null, and an unknown serial and an
// unknown slug end in the same error below.
std::string slug_of(const std::string& text) {
    const dev::DeviceInfo* info = nullptr;
    if (is_serial_number(text)) {
        try {
            info = &dev::get_device_info(text);
        } catch (const frame::LookupError&) {
        }
    } else {
        info = dev::get_device_info_by_slug(text);
    }
    if (!info || info->slug.empty())
        throw frame::KolvraneError("Unknown device " + text);
    return info->slug;
}

// Entries of a folder in name order, so the "first" one is the same on every run.
std::vector<fs::directory_entry> sorted_entries(const fs::path& folder) {
    std::vector<fs::directory_entry> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        out.push_back(entry);
    std::sort(out.begin(), out.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    return out;
}

} // namespace

// The first slug_of call throws for an unknown device before the base class is built. A slug
// leaves serial_number empty, which means "any device of this type" to the methods below.
Panel::Panel(const std::string& serial_or_slug)
    : SwControl(slug_of(serial_or_slug), "panels"), device_slug(slug_of(serial_or_slug)),
      serial_number(is_serial_number(serial_or_slug) ? serial_or_slug : std::string()) {}

toolkit::version Panel::version_installed(dev::RemoteDevice*) {
    return version_downloaded();
}

bool Panel::install(dev::RemoteDevice*, DriskUpdateI& ui) {
    return download(ui);
}

toolkit::version Panel::version_running(dev::RemoteDevice*) {
    const std::string base = versions_folder;
    for (const auto& process : seams()->processes->processes()) {
        if (!process.arguments || process.arguments->empty())
            continue;
        const std::string& program = process.arguments->front();
        // The program must be longer than the base plus one separator, which also keeps the index
        // and the substr below in range.
        if (program.size() <= base.size() + 1 || program.compare(0, base.size(), base) != 0)
            continue;
        // A shared prefix is not enough: for the base "/d/panels", "/d/panels2/app" has "2" here
        // and is skipped.
        const char sep = program[base.size()];
        if (sep != '/' && sep != '\\')
            continue;
        // The serial must be a whole argument of its own, as start_arguments writes it. Without a
        // serial this test is passed over.
        if (!serial_number.empty() && std::find(process.arguments->begin(), process.arguments->end(),
                                                serial_number) == process.arguments->end())
            continue;
        const std::string rest = program.substr(base.size() + 1);
        const std::string segment = rest.substr(0, rest.find_first_of("/\\"));
        // Folders below the base that are not named as a version are ignored, and the search goes
        // on with the next process.
        if (toolkit::version::valid(segment))
            return toolkit::version(segment);
    }
    return {};
}

// The device option and its serial come before the caller's arguments; without a serial the
// caller's arguments go through unchanged.
std::vector<std::string> Panel::start_arguments(const std::vector<std::string>& args) const {
    std::vector<std::string> out;
    if (!serial_number.empty()) {
        const auto& kfx = dev::kfx_mode_slugs();
        const bool kfx_mode = std::find(kfx.begin(), kfx.end(), device_slug) != kfx.end();
        out.push_back(kfx_mode ? "--kfx-mode" : "--use-device");
        out.push_back(serial_number);
    }
    out.insert(out.end(), args.begin(), args.end());
    return out;
}

// Throws when nothing is installed, no program is found or the launch fails. With block, the macOS
// and Linux branches go through run instead of start_detached; only a failure to start is then an
// error, and the rest of the result is not looked at.
void Panel::start(const std::vector<std::string>& args, bool block) {
    const auto s = seams();
    const toolkit::version installed = version_installed();
    if (!installed)
        throw frame::KolvraneError("No control panel installed for " + device_slug);
    const fs::path panel_folder = version_folder(installed);
    const auto arguments = start_arguments(args);
    const auto entries = sorted_entries(panel_folder);
    std::error_code ec;
    std::string error;

    switch (s->os) {
    case platform::Os::Windows: {
        // The error code overload makes an entry that cannot be examined count as no match instead
        // of throwing.
        auto exe = std::find_if(entries.begin(), entries.end(), [&](const auto& e) {
            return e.is_regular_file(ec) &&
                   frame::ascii_lower(e.path().filename().string()).ends_with(".exe");
        });
        if (exe == entries.end())
            throw frame::KolvraneError("No control panel program in " + panel_folder.string());
        // Each argument quoted where the Windows parser needs it, so none can split into two.
        std::string joined;
        for (const auto& a : arguments)
            joined += (joined.empty() ? "" : " ") + toolkit::process_rules::windows_quote_argument(a);
        // The helper gets exactly two arguments, the program and one string with all of the
        // panel's arguments, hence the joining above.
        const std::string deelevator = (fs::path(s->application_folder) / "deelevator.exe").string();
        frame::i("Starting", exe->path().string(), joined, "through", deelevator);
        if (!s->starter->start_detached(deelevator, {exe->path().string(), joined}, &error))
            throw frame::KolvraneError("Cannot start " + deelevator + ": " + error);
        return;
    }
    case platform::Os::MacOS: {
        // An application bundle is a folder, so there is no test for a regular file here.
        auto app = std::find_if(entries.begin(), entries.end(), [&](const auto& e) {
            return e.path().filename().string().ends_with(".app");
        });
        if (app == entries.end())
            throw frame::KolvraneError("No control panel application in " + panel_folder.string());
        // -n opens a new instance even when the application already runs, so panels for several
        // devices can be open together.
        std::vector<std::string> open_args = {"-n", "-a", app->path().string()};
        if (!arguments.empty()) {
            // Has to follow open's own options: what comes after --args is handed to the
            // application.
            open_args.push_back("--args");
            open_args.insert(open_args.end(), arguments.begin(), arguments.end());
        }
        frame::i("Starting", app->path().string(), "with open");
        if (block) {
            const auto r = s->runner->run("open", open_args);
            if (!r.started)
                throw frame::KolvraneError("Cannot run open: " + r.errors);
        } else if (!s->starter->start_detached("open", open_args, &error)) {
            throw frame::KolvraneError("Cannot run open: " + error);
        }
        return;
    }
    case platform::Os::Linux: {
        // One execute bit, whether for owner, group or others, is enough; data files without one
        // are passed over.
        auto program = std::find_if(entries.begin(), entries.end(), [&](const auto& e) {
            return e.is_regular_file(ec) &&
                   (fs::status(e.path(), ec).permissions() & (fs::perms::owner_exec | fs::perms::group_exec |
                                                              fs::perms::others_exec)) != fs::perms::none;
        });
        if (program == entries.end())
            throw frame::KolvraneError("No control panel program in " + panel_folder.string());
        frame::i("Starting", program->path().string());
        if (block) {
            const auto r = s->runner->run(program->path().string(), arguments);
            if (!r.started)
                throw frame::KolvraneError("Cannot start " + program->path().string() + ": " + r.errors);
        } else if (!s->starter->start_detached(program->path().string(), arguments, &error)) {
            throw frame::KolvraneError("Cannot start " + program->path().string() + ": " + error);
        }
        return;
    }
    }
}

} // namespace control
