/*
 * Installs, detects and removes the macOS kernel extension. An installation downloads the version,
 * attaches its disk image below "tmp", copies the volume to "tmp2", unmounts it and runs the shell
 * script found inside the copied application. The tools of that path run through command(), whose
 * output feeds mounted_below() and the final success test. run_installer() reports a failure by
 * throwing, and install() turns it into a log entry, a deleted download folder and a false result.
 * The installed version is read from the extension's Info.plist on disk.
 */
#include "control/driver_osx.h"

#include "control/system_seams.h"
#include "frame/log.h"
#include "frame/text.h"

#include <QXmlStreamReader>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace fs = std::filesystem;

namespace control {

namespace {

// Directory iteration has no fixed order, so sorting is what makes "the first match" the same on
// every run. A folder that cannot be opened gives an empty list.
std::vector<fs::path> sorted_children(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        out.push_back(entry.path());
    std::sort(out.begin(), out.end());
    return out;
}

// Blank lines are kept as empty strings; run_installer() has to drop the trailing ones itself.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        out.push_back(line);
    }
    return out;
}

std::string trimmed(const std::string& text) {
    const auto b = text.find_first_not_of(" \t");
    if (b == std::string::npos)
        return {};
    // The last position is turned into a length: for "  ab " the text starts at 2 and ends at 3,
    // so 2 characters are taken.
    return text.substr(b, text.find_last_not_of(" \t") - b + 1);
}

// Removes the copy folder however the installation ends.
struct RemoveOnExit {
    fs::path path;
    ~RemoveOnExit() {
        // The error_code overload keeps a failed removal from throwing out of the destructor,
        // which would end the program while another exception is unwinding.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

} // namespace

// Scans start elements in document order, at any nesting depth, and answers for the first matching
// key. Malformed XML puts the reader at its end, so the loop stops and gives none.
std::optional<std::string> plist_string(const std::string& plist_text, const std::string& key) {
    QXmlStreamReader xml(QByteArray::fromStdString(plist_text));
    bool next_is_value = false;
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        const auto name = xml.name();
        if (name == QLatin1String("key")) {
            // readElementText() consumes the key up to its end tag, so the next start element is
            // the value. Another key resets the flag.
            next_is_value = xml.readElementText() == QString::fromStdString(key);
        } else if (next_is_value) {
            if (name != QLatin1String("string"))
                return std::nullopt;
            return xml.readElementText().toStdString();
        }
    }
    return std::nullopt;
}

DriverOSX::DriverOSX() : SwControl("driver_tb", "panels") {
    needs_reboot = true;
}

toolkit::version DriverOSX::version_installed(dev::RemoteDevice*) {
    std::ifstream in(fs::path(kext_path) / "Contents" / "Info.plist", std::ios::binary);
    if (!in)
        return {};
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto short_version = plist_string(text, "CFBundleShortVersionString");
    if (!short_version || !toolkit::version::valid(*short_version + ".0"))
        return {};
    return toolkit::version(*short_version + ".0");
}

std::optional<std::string> DriverOSX::command(const std::string& program,
                                              const std::vector<std::string>& arguments) const {
    // This joined line is for the log only. The runner gets program and arguments separately, so a
    // path with spaces stays one argument.
    std::string line = program;
    for (const auto& a : arguments)
        line += " " + a;
    const auto r = seams()->runner->run(program, arguments);
    frame::i(line, "->", r.output);
    if (!r.started || r.exit_code != 0) {
        frame::e(line, "failed:", r.started ? "exit code " + std::to_string(r.exit_code) : "not started",
                 r.errors);
        return std::nullopt;
    }
    // A command that succeeds silently gives an empty string, not none, so callers can tell
    // success from output.
    return r.output;
}

std::vector<std::pair<std::string, fs::path>> mounted_below(const std::string& hdiutil_output,
                                                            const fs::path& root) {
    std::vector<std::pair<std::string, fs::path>> out;
    for (const auto& line : lines_of(hdiutil_output)) {
        if (line.rfind("/dev/", 0) != 0)
            continue;
        // "/dev/disk4s1", "Apple_HFS" and "/x/tmp/Kolv", separated by tabs, give the device from
        // the first field and the mount point from the last. Lines with fewer than three fields or
        // a blank last one have no mount point and are skipped.
        std::vector<std::string> fields;
        std::istringstream in(line);
        for (std::string field; std::getline(in, field, '\t');)
            fields.push_back(trimmed(field));
        if (fields.size() < 3 || fields.back().empty())
            continue;
        // Both sides are normalised, then the parent must equal the root: "/x/tmp/a" counts below
        // "/x/tmp", "/x/tmp/a/b" does not. The root must not end in a separator, because
        // parent_path() gives none and the comparison would fail.
        const fs::path mount = fs::path(fields.back()).lexically_normal();
        if (mount.parent_path() == root.lexically_normal())
            out.emplace_back(fields.front(), mount);
    }
    return out;
}

void DriverOSX::run_installer(DriskUpdateI&) {
    const auto s = seams();
    auto& access = platform::folder_access();
    const fs::path version_path = version_folder(version);
    std::error_code ec;
    std::optional<fs::path> image;
    // Takes the first ".dmg" by name. symlink_status() does not follow links, so a link with such
    // a name is passed over.
    for (const auto& entry : sorted_children(version_path))
        if (frame::ascii_lower(entry.filename().string()).ends_with(".dmg") &&
            fs::is_regular_file(fs::symlink_status(entry, ec))) {
            image = entry;
            break;
        }
    if (!image)
        throw frame::KolvraneError("No disk image in " + version_path.string());

    const fs::path mount_root = fs::path(folder) / "tmp";
    const fs::path copy_root = fs::path(folder) / "tmp2";

    // An image still attached from an earlier attempt, and whatever is still mounted in the
    // mount folder: removing the folder must never descend into a mounted volume.
    const std::string info = command("/usr/bin/hdiutil", {"info"}).value_or("");
    const auto info_lines = lines_of(info);
    // Looks for the first line naming the image, then for the next line starting with "/dev/disk".
    // The text before its first blank or tab is the device to detach.
    for (auto it = info_lines.begin(); it != info_lines.end(); ++it) {
        if (it->find(image->string()) == std::string::npos)
            continue;
        auto device = std::find_if(it + 1, info_lines.end(),
                                   [](const auto& l) { return l.rfind("/dev/disk", 0) == 0; });
        if (device != info_lines.end())
            command("/usr/bin/hdiutil", {"detach", device->substr(0, device->find_first_of(" \t"))});
        break;
    }
    for (const auto& [device, mount] : mounted_below(info, mount_root))
        if (!command("/usr/bin/hdiutil", {"detach", device}))
            throw frame::KolvraneError("Cannot detach " + mount.string() + "; " + mount_root.string() +
                                       " is left in place");

    fs::remove_all(mount_root, ec);
    fs::remove_all(copy_root, ec);
    // Both folders are new and this process's alone: nothing in them but what it put there.
    access.create_private(mount_root.string());
    // The guard covers only the copy. The mount folder may still hold a mounted volume, so it is
    // deleted by hand, and only where nothing was attached or the unmount succeeded.
    RemoveOnExit copy_guard{copy_root};
    const auto attached = command(
        "/usr/bin/hdiutil", {"attach", image->string(), "-mountroot", mount_root.string(), "-nobrowse"});
    const auto mounts = mounted_below(attached.value_or(""), mount_root);
    // If attaching succeeded but no volume is listed here, something may still be mounted, so the
    // mount folder is left alone.
    if (mounts.empty()) {
        if (!attached)
            fs::remove_all(mount_root, ec); // nothing was mounted
        throw frame::KolvraneError("The disk image " + image->string() + " did not mount below " +
                                   mount_root.string());
    }
    // Only the volume hdiutil reports is taken, never something found by name beside it.
    const fs::path volume = mounts.front().second;
    const fs::path copied = copy_root / volume.filename();
    try {
        access.create_private(copy_root.string());
        // Links are copied as links, not replaced by what they point to.
        fs::copy(volume, copied, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    } catch (...) {
        // A failed copy must still release the volume. The rethrow then carries the original error
        // to install().
        if (command("/usr/sbin/diskutil", {"unmount", volume.string()}))
            fs::remove_all(mount_root, ec);
        throw;
    }
    if (command("/usr/sbin/diskutil", {"unmount", volume.string()}))
        fs::remove_all(mount_root, ec);
    else
        frame::e("Unmounting", volume.string(), "failed;", mount_root.string(), "is left in place");
    // Root runs what is in the copy: readable by everyone, writable only by root.
    access.publish(copy_root.string(), platform::FolderOwner::Administrators);

    // Tests the entry itself, so a link to a folder is refused for the volume copy, the
    // application, "Contents" and "Resources" alike.
    auto real_folder = [&ec](const fs::path& p) { return fs::is_directory(fs::symlink_status(p, ec)); };
    std::optional<fs::path> app;
    if (copied.filename().string().rfind("K", 0) == 0 && real_folder(copied))
        for (const auto& entry : sorted_children(copied))
            if (entry.filename().string().ends_with(".app") && real_folder(entry)) {
                app = entry;
                break;
            }
    if (!app)
        throw frame::KolvraneError("No installer application in the disk image " + image->string());
    // Capital X adds the execute right only to folders and to files that already have it. A
    // failure is logged by command() and does not stop the installation.
    command("/bin/chmod", {"-R", "u+rwX,go+rX,go-w", app->string()});

    const fs::path resources = *app / "Contents" / "Resources";
    std::optional<fs::path> script;
    if (real_folder(*app / "Contents") && real_folder(resources))
        for (const auto& entry : sorted_children(resources))
            if (entry.filename().string().ends_with("installer.sh") &&
                fs::is_regular_file(fs::symlink_status(entry, ec))) {
                script = entry;
                break;
            }
    if (!script)
        throw frame::KolvraneError("No installer script in " + resources.string());
    // The script sees "install", the application, its resources, the user and the home folder as
    // $1 to $5. A non-zero exit gives none, which becomes empty output and counts as failure
    // below.
    const std::string output = command("/bin/sh", {script->string(), "install", app->string(),
                                                   resources.string(), s->var("USER"), s->var("HOME")})
                                   .value_or("");
    fs::remove_all(copy_root, ec);

    // Trailing blank lines are dropped so that the last real line is judged: "copying", "success",
    // "" ends in "success". Without that word an installed version must be found; a script that
    // printed nothing has failed in either case.
    auto lines = lines_of(output);
    while (!lines.empty() && lines.back().empty())
        lines.pop_back();
    const bool said_success = !lines.empty() && lines.back().find("success") != std::string::npos;
    if (output.empty() || (!said_success && !version_installed()))
        throw frame::KolvraneError("Installation failed.");
}

bool DriverOSX::install(dev::RemoteDevice*, DriskUpdateI& ui) {
    if (!download(ui))
        return false;
    ui.set_progress_label(step_label("Installing"));
    try {
        run_installer(ui);
    } catch (const std::exception& e) {
        frame::e("Driver installation error", frame::describe_exception(e));
        std::error_code ec;
        // The image of a failed installation is not kept. A failed download returns earlier and
        // does not come here.
        fs::remove_all(version_folder(version), ec);
        return false;
    }
    return true;
}

bool DriverOSX::uninstall(DriskUpdateI& ui) {
    const auto s = seams();
    ui.show_info("Removing Driver Service");
    // Stopping the daemon is best effort: its failure is shown, but the result depends only on
    // deleting the extension.
    const auto r = s->runner->run("/bin/launchctl", {"remove", kDriverDaemonLabel});
    if (r.started && r.exit_code == 0)
        ui.show_info("ok");
    else
        ui.show_info("Remove driver daemon failed: " +
                     (r.started ? "exit code " + std::to_string(r.exit_code) + " " + r.errors : r.errors));
    ui.show_info("Deleting Kernel Ext");
    std::error_code ec;
    // A path that does not exist is no error for remove_all(), so uninstalling twice succeeds.
    fs::remove_all(kext_path, ec);
    if (ec) {
        ui.show_info("Remove kernel driver failed: " + ec.message());
        return false;
    }
    return true;
}

} // namespace control
