/*
 * Finds, installs and removes the Windows USB and Thunderbolt drivers with one class: a set
 * device_slug selects the USB removal, an empty one the Thunderbolt removal. install() downloads
 * first, then removes a differing old version through uninstall_keeping() and runs the installer
 * from the version's folder. USB removal needs the driver's program folder, which folder_names()
 * finds by searching ".inf" files for the GUIDs of the tables. That index is shared by the whole
 * process, guarded by a mutex and reused for a short time. Registry, commands and processes are
 * reached through seams().
 */
#include "control/driver_win.h"

#include "control/driver_tables.h"
#include "control/system_seams.h"
#include "frame/log.h"
#include "frame/text.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;
using platform::RegistryHive;

namespace control {

namespace {

const char* const kUninstallKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
const char* const kAsioKeys[] = {"SOFTWARE\\ASIO", "SOFTWARE\\WOW6432Node\\ASIO"};
const char* const kDriverStoreKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\DIFx\\DriverStore";
const char* const kComponentsKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\DIFxApp\\Components";
// In seconds. Within this time a driver folder that was added or removed goes unnoticed unless
// forget_usb_folder_index() is called.
constexpr double kIndexLifetime = 1.0;

bool iequals(const std::string& a, const std::string& b) {
    return frame::ascii_lower(a) == frame::ascii_lower(b);
}

// Sorted because directory iteration has no fixed order and callers take the first match. A folder
// that cannot be opened gives an empty list.
std::vector<fs::path> sorted_children(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        out.push_back(entry.path());
    std::sort(out.begin(), out.end());
    return out;
}

// The full path starts the system's own program without a search along PATH.
std::string system32(const SystemSeams& s, const char* program) {
    return (fs::path(s.var("windir")) / "System32" / program).string();
}

std::string command_interpreter(const SystemSeams& s) {
    const std::string comspec = s.var("COMSPEC");
    return comspec.empty() ? "cmd.exe" : comspec;
}

std::string describe(const platform::CommandResult& r) {
    return r.started ? "exit code " + std::to_string(r.exit_code) : "not started: " + r.errors;
}

// The mutex guards the other fields. The steady clock keeps the age right when the system time is
// changed.
struct FolderIndex {
    std::mutex mutex;
    std::string root;
    std::chrono::steady_clock::time_point built;
    bool valid = false;
    std::map<std::string, std::string> folders;
};

FolderIndex& folder_index() {
    static FolderIndex index;
    return index;
}

// Every ".inf" file below `folder`, lower case, joined.
std::string inf_texts(const fs::path& folder) {
    std::string out;
    std::error_code ec;
    // An error while stepping ends the walk, and the text gathered so far is still used.
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file(ec) || frame::ascii_lower(it->path().extension().string()) != ".inf")
            continue;
        std::ifstream in(it->path(), std::ios::binary);
        out += frame::ascii_lower(
            std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
        // The line break keeps the end of one file and the start of the next from forming a match
        // together.
        out += '\n';
    }
    return out;
}

// Folders are visited in name order and a later match overwrites an earlier one: if "A" and "B"
// both name the GUID of "velda12", the entry is "B". The text is already lower case, so only the
// GUID is folded here.
std::map<std::string, std::string> build_index(const std::string& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (const auto& folder : sorted_children(root)) {
        if (!fs::is_directory(folder, ec))
            continue;
        const std::string text = inf_texts(folder);
        for (const auto& [slug, guid] : guids_usb())
            if (text.find(frame::ascii_lower(guid)) != std::string::npos)
                out[slug] = folder.string();
        for (const auto& [slug, guid] : guids_usb2()) {
            if (text.find(frame::ascii_lower(guid)) == std::string::npos)
                continue;
            if (out.count(slug))
                frame::e("Multiple driver versions are installed for " + slug);
            out[slug] = folder.string();
        }
    }
    frame::i(root + " index cached for 1s");
    return out;
}

} // namespace

void forget_usb_folder_index() {
    std::lock_guard lock(folder_index().mutex);
    // Only the flag is cleared; the next folder_names() call scans again.
    folder_index().valid = false;
}

// The slug becomes the component's name, so it passes through checked_folder_name() first. Without
// a slug the component carries the same name and group as DriverTb.
DriverWin::DriverWin(const std::optional<std::string>& slug)
    : SwControl(slug ? checked_folder_name(*slug, "A USB driver") : std::string("driver_tb"),
                slug ? "driver" : "panels"),
      device_slug(slug) {
    needs_reboot = true;
}

// The answer comes from the downloaded version folders, not from the registry or the driver
// itself. Clearing those folders after a removal is therefore what makes the driver count as not
// installed.
toolkit::version DriverWin::version_installed(dev::RemoteDevice*) {
    const auto all = versions_downloaded();
    return all.empty() ? toolkit::version() : all.front();
}

std::string DriverWin::usb_driver_root() const {
    const std::string drive = seams()->var("SYSTEMDRIVE");
    // The separator is needed because "C:" joined with "Program Files" would give "C:Program
    // Files", a path relative to the drive's current folder.
    return (fs::path(drive + std::string(1, fs::path::preferred_separator)) / "Program Files" /
            "Kolvrane Audio")
        .string();
}

std::map<std::string, std::string> DriverWin::folder_names() const {
    const std::string root = usb_driver_root();
    FolderIndex& index = folder_index();
    // Held during the scan too, so callers arriving together wait for one scan instead of each
    // starting their own. The mutex is not recursive: nothing called from here may call
    // forget_usb_folder_index().
    std::lock_guard lock(index.mutex);
    const auto now = std::chrono::steady_clock::now();
    // The root is compared as well, so a changed SYSTEMDRIVE does not get the folders of another
    // drive.
    if (!index.valid || index.root != root ||
        now - index.built > std::chrono::duration<double>(kIndexLifetime)) {
        index.folders = build_index(root);
        index.root = root;
        index.built = now;
        index.valid = true;
    }
    // Returned as a copy, so a later rebuild cannot change the map a caller is still reading.
    return index.folders;
}

void DriverWin::remove_versions_folder(const std::optional<toolkit::version>& keep) const {
    std::error_code ec;
    // Without a version to keep, the whole folder goes. Otherwise every entry whose name is not
    // exactly that version's text goes, plain files included. Errors are ignored.
    if (!keep) {
        fs::remove_all(versions_folder, ec);
        return;
    }
    // Replacing a driver: the new version's folder stays for its installation.
    for (const auto& entry : sorted_children(versions_folder))
        if (entry.filename().string() != keep->str())
            fs::remove_all(entry, ec);
}

bool DriverWin::install(dev::RemoteDevice*, DriskUpdateI& ui) {
    // Must be read before the download: version_installed() looks at the downloaded folders, and
    // the new one could then hide the old version. With nothing installed the zero version
    // normally differs too, so a removal is tried then as well.
    const bool replaces = version_installed() != version;
    // The new driver is fetched and verified before the old one goes: a failed download leaves
    // the computer with the driver it had.
    if (!download_version(ui))
        return false;
    if (replaces) {
        ui.show_info("Uninstall old driver");
        // A failed removal does not stop the installation: a false result is ignored and an
        // exception only logged. dummy_ui keeps the removal's own messages away from the user.
        try {
            uninstall_keeping(version, dummy_ui);
        } catch (const std::exception& e) {
            frame::d("Uninstalling the old driver failed:", frame::describe_exception(e));
        }
    }
    remove_other_versions();
    ui.set_progress_label(step_label("Installing"));

    std::optional<fs::path> installer;
    // The first match by name wins, whatever its kind: of "driver.msi" and "setup.exe" the ".msi"
    // is run.
    for (const auto& entry : sorted_children(version_folder(version))) {
        const std::string name = frame::ascii_lower(entry.filename().string());
        if (name.ends_with(".exe") || name.ends_with(".msi")) {
            installer = entry;
            break;
        }
    }
    if (!installer) {
        ui.show_info("ERROR: no installer in " + version_folder(version));
        frame::e("No driver installer in", version_folder(version));
        return false;
    }

    const auto s = seams();
    const std::string path = installer->string();
    std::string program;
    std::vector<std::string> arguments;
    if (frame::ascii_lower(path).ends_with(".msi")) {
        program = system32(*s, "msiexec.exe");
        arguments = {"/i", path};
    } else {
        // The command interpreter expands and splits on these whatever the quoting.
        if (path.find_first_of("&|<>^%!\"\r\n") != std::string::npos) {
            ui.show_info("ERROR: unsafe installer path " + path);
            frame::e("Refusing to run an installer through the command interpreter:", path);
            return false;
        }
        program = command_interpreter(*s);
        arguments = {"/c", path, "/S"};
    }
    const auto result = s->runner->run(program, arguments);
    frame::i("Driver installer", path, describe(result));
    if (result.started && result.exit_code == 0)
        return true;
    // Exit code 104 gives the table's text about missing administrator privileges, a code outside
    // the table such as 7 gives "ERROR: 7 ", and a program that never started gives the runner's
    // error.
    std::string message;
    if (!result.started)
        message = "ERROR: " + result.errors;
    else if (auto known = usb_error_message(result.exit_code))
        message = "ERROR: " + *known;
    else
        message = "ERROR: " + std::to_string(result.exit_code) + " ";
    ui.show_info(message);
    frame::e(message);
    return false;
}

bool DriverWin::uninstall(DriskUpdateI& ui) {
    return uninstall_keeping(std::nullopt, ui);
}

// "keep" spares only a download folder; the installed driver is removed with or without it.
bool DriverWin::uninstall_keeping(const std::optional<toolkit::version>& keep, DriskUpdateI& ui) {
    return device_slug ? uninstall_usb(ui, keep) : uninstall_thunderbolt(keep);
}

// Best effort: each stage catches and logs its own errors so that the later ones still run, and
// the result is true whatever happened.
bool DriverWin::uninstall_thunderbolt(const std::optional<toolkit::version>& keep) {
    const auto s = seams();
    platform::Registry& registry = *s->registry;

    // MSI removal of every installed product with the driver's display name.
    try {
        for (const auto& product : registry.subkeys(RegistryHive::LocalMachine, kUninstallKey)) {
            // The inner try limits an unreadable entry to itself; the walk goes on with the next
            // product.
            try {
                const auto name = registry.strings(
                    RegistryHive::LocalMachine, std::string(kUninstallKey) + "\\" + product, "DisplayName");
                // The name must match exactly, including case. For an MSI product the subkey's
                // name is its product code, which "/x" takes.
                if (!name || name->empty() || name->front() != kThunderboltDisplayName)
                    continue;
                const auto r = s->runner->run(system32(*s, "msiexec.exe"), {"/x", product, "/quiet"});
                frame::i("MSI removal of", product, describe(r));
            } catch (const std::exception& e) {
                frame::e("Reading uninstall entry", product, "failed:", frame::describe_exception(e));
            }
        }
    } catch (const std::exception& e) {
        frame::e("MSI removal failed:", frame::describe_exception(e));
    }

    // Files and ASIO registration.
    remove_versions_folder(keep);
    for (const char* variable : {"PROGRAMFILES", "PROGRAMFILES(X86)"}) {
        const std::string base = s->var(variable);
        // An unset variable is skipped, because an empty base would make the path relative to the
        // current folder and remove_all() would work there.
        if (base.empty())
            continue;
        const fs::path program_folder = fs::path(base) / "Kolvrane Audio" / "Thunderbolt";
        std::error_code ec;
        if (fs::exists(program_folder, ec))
            fs::remove_all(program_folder, ec);
        if (ec)
            frame::e("Removing", program_folder.string(), "failed:", ec.message());
    }
    // The second key is the 32-bit view of the registry. Each has its own try, so a failure on one
    // does not spare the other.
    for (const char* asio : kAsioKeys) {
        try {
            registry.delete_tree(RegistryHive::LocalMachine,
                                 std::string(asio) + "\\" + kThunderboltDisplayName);
        } catch (const std::exception& e) {
            frame::e("Removing the ASIO key failed:", frame::describe_exception(e));
        }
    }

    // Older drivers left their packages in the driver store.
    if (version < toolkit::version(kDriverStoreCleanBelow)) {
        try {
            // Names and GUIDs are gathered first and deleted after the walk: the GUIDs are stored
            // in the very keys that go. If the walk breaks off, what it found until then is still
            // cleaned up.
            std::vector<std::string> stores, guids;
            try {
                for (const auto& name : registry.subkeys(RegistryHive::LocalMachine, kDriverStoreKey)) {
                    // A prefix test on the lower-case name, so "KolvraneAudio.inf_amd64_1" matches
                    // as well.
                    if (frame::ascii_lower(name).rfind("kolvraneaudio.inf", 0) != 0)
                        continue;
                    const auto installer =
                        registry.strings(RegistryHive::LocalMachine,
                                         std::string(kDriverStoreKey) + "\\" + name, "DependentInstaller");
                    if (installer && !installer->empty())
                        guids.push_back(installer->front());
                    stores.push_back(name);
                }
            } catch (const std::exception& e) {
                frame::e("Driver store walk ended:", frame::describe_exception(e));
            }
            for (const auto& name : stores)
                registry.delete_tree(RegistryHive::LocalMachine, std::string(kDriverStoreKey) + "\\" + name);
            // Component keys are named by GUID; those that a removed store entry gave as its
            // installer go too, compared without regard to case.
            for (const auto& name : registry.subkeys(RegistryHive::LocalMachine, kComponentsKey))
                if (std::any_of(guids.begin(), guids.end(), [&](const auto& g) { return iequals(g, name); }))
                    registry.delete_tree(RegistryHive::LocalMachine,
                                         std::string(kComponentsKey) + "\\" + name);
        } catch (const std::exception& e) {
            frame::e("Driver store clean-up failed:", frame::describe_exception(e));
        }
    }
    return true;
}

bool DriverWin::uninstall_usb(DriskUpdateI& ui, const std::optional<toolkit::version>& keep) {
    const auto s = seams();
    const auto index = folder_names();
    const auto found = index.find(*device_slug);
    std::error_code ec;
    // The index may be up to a second old, so the folder is checked on disk again. This exit
    // leaves the downloads untouched.
    if (found == index.end() || !fs::is_directory(found->second, ec)) {
        ui.show_info("device or driver does not exist");
        frame::e("device or driver does not exist");
        return false;
    }
    const fs::path driver_folder = found->second;

    // Programs of the driver that still run would keep their files.
    std::vector<fs::path> programs;
    for (fs::recursive_directory_iterator it(driver_folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec) && frame::ascii_lower(it->path().extension().string()) == ".exe")
            programs.push_back(it->path());
    std::sort(programs.begin(), programs.end());
    for (const auto& program : programs) {
        // "/IM" goes by file name, so every process of that name is ended, wherever it was started
        // from. A non-zero exit, as when no such process runs, is ignored.
        const auto r =
            s->runner->run(system32(*s, "taskkill.exe"), {"/F", "/IM", program.filename().string()});
        if (!r.started)
            frame::e("taskkill failed:", r.errors);
    }

    // The shared exit for steps that fail from here on; it also clears the downloads except the
    // version to keep.
    const auto fail = [&] {
        ui.show_info("FAIL: uninstall did not happen as expected");
        frame::e("FAIL: uninstall did not happen as expected");
        remove_versions_folder(keep);
        return false;
    };

    std::optional<fs::path> uninstaller;
    for (const auto& entry : sorted_children(driver_folder)) {
        const std::string name = frame::ascii_lower(entry.filename().string());
        // More than five characters means something must stand between the "u" and ".exe": "u.exe"
        // is refused, "uninstall.exe" is taken.
        if (name.size() > 5 && name[0] == 'u' && name.ends_with(".exe") && fs::is_regular_file(entry, ec)) {
            uninstaller = entry;
            break;
        }
    }
    if (!uninstaller)
        return fail();
    std::string error;
    const auto pid = s->starter->start_detached(uninstaller->string(), {"/U"}, &error);
    if (!pid) {
        frame::e("Cannot start", uninstaller->string(), error);
        return fail();
    }

    // The uninstaller hands over to a child process, which does the work.
    std::optional<std::int64_t> child;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(uninstall_wait_seconds);
    // Looks every 200 ms for a process whose parent is the started one. The list is read before
    // the deadline is tested, so it is checked at least once even with a wait of zero.
    for (;;) {
        for (const auto& p : s->processes->processes())
            if (p.parent_pid == *pid && p.pid != *pid) {
                child = p.pid;
                break;
            }
        if (child || std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (!child)
        return fail();
    // The wait starts afresh here, so with a limit of 30 seconds the whole removal may take about
    // 60. None means that no exit code was obtained.
    const auto code = s->processes->wait_for_exit(*child, uninstall_wait_seconds);
    if (!code)
        return fail();
    if (*code != 0) {
        frame::i("USB driver uninstaller exit code", *code);
        // A known code shows its message to the user; any other appears only as a number in the
        // log. The result is false for both.
        if (auto message = usb_error_message(*code)) {
            frame::e(*message);
            ui.show_info(*message);
        }
        remove_versions_folder(keep);
        return false;
    }
    remove_versions_folder(keep);
    return true;
}

} // namespace control
