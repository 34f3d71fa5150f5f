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

// The maker's word in the names of mounted driver volumes.
const char* const kMakerWord = "kolvrane";

std::vector<fs::path> sorted_children(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        out.push_back(entry.path());
    std::sort(out.begin(), out.end());
    return out;
}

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

// Removes the copy folder however the installation ends.
struct RemoveOnExit {
    fs::path path;
    ~RemoveOnExit() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

} // namespace

std::optional<std::string> plist_string(const std::string& plist_text, const std::string& key) {
    QXmlStreamReader xml(QByteArray::fromStdString(plist_text));
    bool next_is_value = false;
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        const auto name = xml.name();
        if (name == QLatin1String("key")) {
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

std::string DriverOSX::command(const std::string& program, const std::vector<std::string>& arguments) const {
    std::string line = program;
    for (const auto& a : arguments)
        line += " " + a;
    const auto r = seams()->runner->run(program, arguments);
    frame::i(line, "->", r.output);
    if (!r.started || r.exit_code != 0) {
        frame::e(line, "failed:", r.started ? "exit code " + std::to_string(r.exit_code) : "not started",
                 r.errors);
        return {};
    }
    return r.output;
}

void DriverOSX::run_installer(DriskUpdateI& ui) {
    const auto s = seams();
    const fs::path version_path = version_folder(version);
    std::optional<fs::path> image;
    for (const auto& entry : sorted_children(version_path))
        if (frame::ascii_lower(entry.filename().string()).ends_with(".dmg")) {
            image = entry;
            break;
        }
    if (!image)
        throw frame::KolvraneError("No disk image in " + version_path.string());

    // An image still attached from an earlier attempt.
    const auto info = lines_of(command("/usr/bin/hdiutil", {"info"}));
    for (auto it = info.begin(); it != info.end(); ++it) {
        if (it->find(image->string()) == std::string::npos)
            continue;
        auto device =
            std::find_if(it + 1, info.end(), [](const auto& l) { return l.rfind("/dev/disk", 0) == 0; });
        if (device != info.end())
            command("/usr/bin/hdiutil", {"detach", device->substr(0, device->find_first_of(" \t"))});
        break;
    }

    const fs::path mount_root = fs::path(folder) / "tmp";
    const fs::path copy_root = fs::path(folder) / "tmp2";
    std::error_code ec;
    fs::remove_all(mount_root, ec);
    fs::remove_all(copy_root, ec);
    fs::create_directories(mount_root);
    RemoveOnExit copy_guard{copy_root};
    command("/usr/bin/hdiutil", {"attach", image->string(), "-mountroot", mount_root.string(), "-nobrowse"});

    // The copy is what root runs: readable for everyone, writable only for its owner.
    fs::create_directory(copy_root);
    fs::permissions(copy_root,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::replace);
    fs::copy(mount_root, copy_root, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    for (const auto& entry : sorted_children(mount_root))
        if (frame::ascii_lower(entry.filename().string()).find(kMakerWord) != std::string::npos)
            command("/usr/sbin/diskutil", {"unmount", entry.string()});
    fs::remove_all(mount_root, ec);

    std::optional<fs::path> app;
    for (const auto& top : sorted_children(copy_root)) {
        if (top.filename().string().rfind("K", 0) != 0 || !fs::is_directory(top, ec))
            continue;
        for (const auto& entry : sorted_children(top))
            if (entry.filename().string().ends_with(".app")) {
                app = entry;
                break;
            }
        if (app)
            break;
    }
    if (!app)
        throw frame::KolvraneError("No installer application in the disk image " + image->string());
    command("/bin/chmod", {"-R", "u+rwX,go+rX,go-w", app->string()});

    const fs::path resources = *app / "Contents" / "Resources";
    std::optional<fs::path> script;
    for (const auto& entry : sorted_children(resources))
        if (entry.filename().string().ends_with("installer.sh") && fs::is_regular_file(entry, ec)) {
            script = entry;
            break;
        }
    if (!script)
        throw frame::KolvraneError("No installer script in " + resources.string());
    const std::string output = command("/bin/sh", {script->string(), "install", app->string(),
                                                   resources.string(), s->var("USER"), s->var("HOME")});
    fs::remove_all(copy_root, ec);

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
        fs::remove_all(version_folder(version), ec);
        return false;
    }
    return true;
}

bool DriverOSX::uninstall(DriskUpdateI& ui) {
    const auto s = seams();
    ui.show_info("Removing Driver Service");
    const auto r = s->runner->run("/bin/launchctl", {"remove", kDriverDaemonLabel});
    if (r.started && r.exit_code == 0)
        ui.show_info("ok");
    else
        ui.show_info("Remove driver daemon failed: " +
                     (r.started ? "exit code " + std::to_string(r.exit_code) + " " + r.errors : r.errors));
    ui.show_info("Deleting Kernel Ext");
    std::error_code ec;
    fs::remove_all(kext_path, ec);
    if (ec) {
        ui.show_info("Remove kernel driver failed: " + ec.message());
        return false;
    }
    return true;
}

} // namespace control
