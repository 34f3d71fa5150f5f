// The real main window with demo devices and bundles, fed directly (no network): one PNG per
// tab, the flags bar, the latest-published-versions window and a device row's information.
#include "main_window_shots.h"

#include "app/startup.h"
#include "control/component_registry.h"
#include "frame/cmdline.h"
#include "frame/persistent_storage.h"
#include "frame/settings.h"
#include "launcher/device_row.h"
#include "launcher/elevator.h"
#include "launcher/kit/console_dialog.h"
#include "launcher/kit/message_dialogs.h"
#include "launcher/kit/seams.h"
#include "launcher/main_dialog.h"
#include "launcher/published_versions.h"
#include "launcher/system_rows.h"

#include <QApplication>
#include <QFile>
#include <QPainter>
#include <QPushButton>
#include <QThread>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

using Json = nlohmann::ordered_json;

// One pass may leave work behind, because handling an event can post new ones such as layout
// requests, repaints or queued signals. Eight passes give such chains a chance to finish before a
// picture is taken or a child widget is looked up.
void settle() {
    for (int k = 0; k < 8; ++k)
        QApplication::processEvents();
}

// Writes a picture of `top` as out/name.png, with `over` painted on it if given. `over` must be a
// descendant of `top`, because mapTo() accepts only a parent of the widget. A failed write is
// reported on stderr and the run goes on with the next picture.
void save(QWidget* top, QWidget* over, const QString& out, const QString& name) {
    settle();
    QPixmap shot = top->grab();
    // A dialog is a window of its own, so grabbing `top` leaves it out. It is grabbed separately
    // and painted where it lies relative to the top left corner of `top`. The block ends the
    // painter before the pixmap is saved.
    if (over) {
        QPainter p(&shot);
        p.drawPixmap(over->mapTo(top, QPoint(0, 0)), over->grab());
    }
    const QString path = out + "/" + name + ".png";
    if (!shot.save(path))
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
    else
        std::printf("%s\n", qPrintable(path));
}

// Builds what a device would announce on the network. The uuid and the name both derive from the
// serial, so devices with different serials stay distinct.
net::ServiceInfo announcement(const std::string& serial, const std::string& ip, const std::string& mode,
                              const std::string& hw, const std::string& fw) {
    net::ServiceInfo info;
    info.ip = ip;
    info.port = 1;
    info.uuid = "shot-" + serial;
    info.name = "dev" + serial;
    info.type = net::CONTROL_SERVICE_TYPE;
    info.properties = {{"serial_number", serial}, {"mode", mode},           {"device_name", ""},
                       {"hardware_version", hw},  {"firmware_version", fw}, {"connection_type", "usb"},
                       {"vendor_id", "0x4b4c"},   {"product_id", "0xa140"}};
    return info;
}

// The hash is 128 characters long, the length of a SHA-512 digest in hex.
Json component(const std::string& slug, const std::string& v) {
    return {{"name", slug},
            {"slug", slug},
            {"version", v},
            {"url", "https://127.0.0.1/" + slug},
            {"hash_sha512", std::string(128, '0')},
            {"changes", ""}};
}

// Gives each version exactly one component, which carries the same version text. With {"1.0.0",
// "1.1.0"} the bundle has two versions, each with `component_slug` at that version.
sw_bundle::BundleOfVersions bundle(const std::string& slug, const std::string& component_slug,
                                   const std::vector<std::string>& versions) {
    Json list = Json::array();
    for (const auto& v : versions)
        list.push_back({{"version", v}, {"components", Json::array({component(component_slug, v)})}});
    return sw_bundle::BundleOfVersions(slug, Json{{"name", slug}, {"description", ""}, {"versions", list}});
}

// A file that can't be opened gives an empty text rather than an error here. For the portal data
// the failure then shows up as a parse exception from Json::parse.
std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

/// Stands in for a real installer: the tool installs nothing.
class ShotComponent : public sw_bundle::SwControl {
public:
    // Reports "0" as the installed version for any device, so the versions offered by the demo
    // bundles are all higher. A missing `type` counts as no driver: no administrator rights needed
    // and a successful install.
    ShotComponent() : SwControl("shot_components", "versions") {}
    toolkit::version version_installed(dev::RemoteDevice*) override { return toolkit::version("0"); }
    bool requires_admin() override { return type.value_or("") == "driver_usb"; }
    bool install(dev::RemoteDevice*, sw_bundle::DriskUpdateI& ui) override {
        ui.start_progress();
        ui.set_progress(100);
        ui.set_progress_label("Installed " + display_name.value_or(""));
        // Only the USB driver reports failure, so the console picture can show a failed component
        // beside installed ones. The progress and label are set in both cases.
        return type.value_or("") != "driver_usb";
    }
};

/// What the checks with the firmware warning find (the tool talks to no device).
struct ShotPreflight {
    // Both flags are atomic so that the preflight callbacks may read them from another thread
    // while this one changes them.
    std::atomic<bool> answers{true};
    std::atomic<bool> on_battery{false};
};
// The one shared state: the callbacks given to the window in main_window_shots() read it, and
// update_shots() changes it between two warnings.
ShotPreflight& shot_preflight() {
    static ShotPreflight state;
    return state;
}

/// Waits until the checks under the firmware warning have run.
void await_checks(QWidget* dialog) {
    auto* again = dialog->findChild<QPushButton*>("check_again_btn");
    for (int k = 0; k < 1000 && again && !again->isEnabled(); ++k) {
        settle();
        QThread::msleep(5);
    }
}

// Finds the first visible descendant of type D, or null. The visibility test matters because a
// closed dialog may still be a child of the window when the next one of its type is sought.
template <class D> D* shown(QWidget* window) {
    for (D* d : window->findChildren<D*>())
        if (d->isVisible())
            return d;
    return nullptr;
}

/// The confirmation, the firmware warning and the update console after a run.
void update_shots(launcher::MainDialog* window, const QString& out) {
    // All three kinds get the same class, so an update runs through ShotComponent::install(). The
    // registration comes before make() builds its first bundle.
    for (const char* name : {"Panel", "Firmware", "DriverUsb"})
        control::register_component_class(
            name, [](const std::optional<std::string>&) { return std::make_unique<ShotComponent>(); });
    Json components =
        Json::array({component("panel-kestra16", "1.1.0"), component("firmware-kestra16", "2.4.0"),
                     component("driver_usb-kestra16", "4.47.0")});
    // component() uses the slug as the name, so readable names are put in afterwards. The indexes
    // rely on the order of the list above.
    components[0]["name"] = "Kestra 16 Control Panel";
    components[1]["name"] = "Kestra 16 Firmware";
    components[2]["name"] = "Kestra 16 USB Driver";
    // Each call builds a new bundle, because every selection below takes its own. `components` is
    // captured by reference, so the names set above are included.
    auto make = [&] {
        return sw_bundle::BundleOfVersions(
            "kestra16",
            Json{{"name", "Kolvrane Kestra 16"},
                 {"description", "Control panel and firmware of the Kestra 16"},
                 {"versions", Json::array({Json{{"version", "1.1.0"}, {"components", components}}})}});
    };
    launcher::MainDialog::Selection selection;
    selection.push_back(update::SelectionEntry::without_device("999123456789012345", make()));
    selection.back().bundle.changelist =
        "<b>Kestra 16 Control Panel 1.1.0</b><br>Meter ballistics<br>Faster start";
    // The dialog is looked up after this call returns, so it has to be still open then. If none is
    // visible, the picture is skipped and the run continues.
    window->_show_update_dialogue("You are about to update", {"Install Driver_usb"}, std::move(selection));
    if (auto* dialog = shown<launcher::kit::ChangelogDialog>(window)) {
        save(window, dialog, out, "update_confirmation");
        dialog->close();
    }
    // The warning comes up for a device whose firmware is due.
    auto warning_shot = [&](const QString& name) {
        launcher::MainDialog::Selection due;
        due.emplace_back("2100000000015", make());
        window->proceed_to_update(std::vector<std::string>{}, std::move(due));
        if (auto* dialog = shown<launcher::kit::QuestionDialog>(window)) {
            await_checks(dialog);
            save(window, dialog, out, name);
            // Closed before the next warning is raised, so that shown() can't find this one again.
            dialog->close();
        }
    };
    warning_shot("update_firmware_warning");
    // The same warning while the device is silent and the computer runs on battery.
    shot_preflight().answers = false;
    // Both flags are set before the second warning is opened, because its checks read them while
    // they run.
    shot_preflight().on_battery = true;
    warning_shot("update_firmware_preflight_failed");
    launcher::MainDialog::Selection firmware;
    firmware.emplace_back("999123456789012345", make());
    // Starts the update directly, without the confirmation or the warning, so no dialog has to be
    // answered.
    window->update_process(firmware);
    settle();
    if (window->update_console->isVisible())
        save(window, window->update_console, out, "update_console_after_update");
}

} // namespace

void main_window_shots(const QString& out, const std::string& demo_folder) {
    // The window's device browser listens on loopback only.
    // The shipped settings catalogue (the program's version) as the Launcher reads it.
    app::set_startup_environment();
    // The overrides below follow the reload, which would otherwise be free to replace them.
    auto& s = settingskit::reload_settings();
    s.set("NET_INTERFACES", Json::array({"lo"}));
    s.set("DEVICE_SLUG", "kolvranelauncher");
    s.setfallback("VORN_CA_FILE", "");
    // Only a program name is passed, so this tool's own arguments don't reach the launcher's
    // parser.
    frame::parse_launcher_cmd_args({"kolvrane-screenshots"});
    control::register_component_maker();
    // The report from the demo's portal data, read from files instead of fetched.
    launcher::PublishedSources sources;
    // These two texts become the start of the addresses passed to `fetch`, which tells the sources
    // apart by them.
    sources.portal = "portal";
    sources.firmware = "firmware";
    const Json portal = Json::parse(read(demo_folder + "/portal.json"));
    sources.fetch = [portal](const std::string& url) -> std::string {
        if (url.rfind("firmware", 0) == 0)
            return portal["firmware_bundles"].dump();
        // Expects "portal/api/downloads/<slug>/...". For "portal/api/downloads/panel/windows/x"
        // the rest is "panel/windows/x", the slug "panel" and the platform "windows". An address
        // without "/windows/" counts as "mac".
        const std::string rest = url.substr(std::string("portal/api/downloads/").size());
        const std::string slug = rest.substr(0, rest.find('/'));
        const std::string platform = rest.find("/windows/") != std::string::npos ? "windows" : "mac";
        Json list = Json::array();
        // A slug without downloads falls back to an empty list, so the answer is "[]" rather than
        // an error.
        for (const auto& e : portal["downloads"].value(slug, Json::array()))
            if (e.value("platform", "") == platform)
                list.push_back(e);
        return list.dump();
    };
    launcher::MainDialog::Options options;
    options.published_sources = [sources] { return sources; };
    options.storage = frame::get_slug_storage(frame::StorageFormat::JSON);
    options.timing.fetch_news = [] {
        return std::optional<std::string>("Kestra 16 firmware 2.4.0 is out: lower latency at 96 kHz.");
    };
    // The news scrolls and the server light blinks with the time a shot takes: held still, every
    // run shows the same footer.
    options.timing.ticker_ms = 24 * 3600 * 1000;
    options.timing.blink_ms = 24 * 3600 * 1000;
    options.close_stores = false;
    // The devices below are announced just once, so the timeout is put far beyond the length of a
    // run.
    options.monitor.timeout_interval = 1e9;
    // Reads the flag at each call instead of copying it, so update_shots() can change the outcome
    // after the window has taken these options.
    options.preflight.device_answers = [](dev::RemoteDevice&, double) {
        return shot_preflight().answers.load();
    };
    options.preflight.panel_running = [](const std::string&) { return false; };
    options.preflight.power = [] {
        return platform::PowerStatus{true, shot_preflight().on_battery ? platform::PowerSupply::Battery
                                                                       : platform::PowerSupply::Mains};
    };
    options.preflight.server_version = [] { return std::optional<toolkit::version>("1.6.50"); };
    options.preflight.free_space = [](const std::string&) {
        // 48 GiB, or 51,539,607,552 bytes. The `ull` is needed because the shift would overflow a
        // 32-bit int.
        return std::optional<std::uintmax_t>(48ull << 30);
    };
    auto* window = new launcher::MainDialog(std::move(options));
    window->show();
    // Local devices (one in boot mode) and one on another computer.
    window->device_found(
        std::make_shared<dev::RemoteDevice>(announcement("2100000000015", "127.0.0.1", "app", "2", "2.4.0")));
    window->device_found(std::make_shared<dev::RemoteDevice>(
        announcement("1600000000017", "127.0.0.1", "boot", "1", "0.9.0")));
    window->device_found(std::make_shared<dev::RemoteDevice>(
        announcement("2200000000014", "192.0.2.20", "app", "1", "3.1.0")));
    // Lets the window take in the three devices before updates are passed for their serials.
    settle();
    launcher::MainDialog::Bundles devices;
    devices.push_back(bundle("kestra16", "panel-kestra16", {"1.0.0", "1.1.0"}));
    window->_on_updates(std::string("2100000000015"), devices, nullptr);
    launcher::MainDialog::Bundles sundra, kestra32;
    sundra.push_back(bundle("sundra8", "panel-sundra8", {"3.0.4"}));
    kestra32.push_back(bundle("kestra32", "panel-kestra32", {"2.3.0", "2.3.1"}));
    window->_on_updates(std::string("1600000000017"), sundra, nullptr);
    window->_on_updates(std::string("2200000000014"), kestra32, nullptr);
    // No server is installed here: the window offers to install it, which needs rights the
    // tool refuses (also when it runs as an administrator).
    launcher::Elevator::calls().has_admin = [] { return false; };
    launcher::kit::Answers::instance().push_answer(false);
    launcher::MainDialog::Bundles general;
    general.push_back(bundle("sw_harrowverb", "effects-harrowverb", {"1.9.0", "2.0.0"}));
    general.push_back(bundle("managerserver", "managerserver", {"1.6.50"}));
    general.push_back(bundle("driver_tb", "driver_tb", {"5.1.0", "5.2.0"}));
    // Without a serial the bundles belong to this computer rather than to a device.
    window->_on_updates(std::nullopt, general, nullptr);
    window->set_tab("devices");
    save(window, nullptr, out, "window_devices");
    for (auto* row : window->device_rows())
        if (row->device()->serial == "2100000000015") {
            row->toggle_device_info();
            save(window, nullptr, out, "window_device_info");
            // Toggled back so that the row is closed again in the later pictures. The flags bar
            // below is treated the same way.
            row->toggle_device_info();
        }
    window->set_tab("effects");
    save(window, nullptr, out, "window_plugins");
    window->set_tab("system");
    save(window, nullptr, out, "window_system");
    window->set_tab("devices");
    window->toggle_flags_bar();
    save(window, nullptr, out, "window_flags_bar");
    window->toggle_flags_bar();

    window->show_latest_mykolvrane_versions();
    settle();
    if (window->latest_versions_dlg) {
        auto* text = window->latest_versions_dlg->findChild<QPlainTextEdit*>("latest_versions_text");
        // The text is filled in later, so this polls until the waiting message is gone, for at
        // least 500 x 5 ms = 2.5 s. After that the picture is taken with whatever is shown.
        for (int k = 0; k < 500 && text && text->toPlainText() == "Please wait..."; ++k) {
            settle();
            QThread::msleep(5);
        }
        save(window, window->latest_versions_dlg, out, "latest_versions");
        window->latest_versions_dlg->close();
    }
    // Comes last because it leaves the changed preflight flags and possibly a visible update
    // console behind.
    update_shots(window, out);
}
