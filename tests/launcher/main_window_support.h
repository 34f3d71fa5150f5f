/*
 * Builds what a main-window test needs and takes it down again. SetUp resets the shared settings,
 * starts the online simulator, points the settings at it and starts the beacon browser, but opens
 * no window. A test then calls open(), or creates the client, adjusts the result of options() and
 * passes that to open(). The window works through raw pointers to the fixture's client and
 * browser, so it has to go before either of them. The remaining helpers read the rows back and
 * plant control panels or firmware components for the window to use.
 */
#pragma once
// The real main window against the device-manager-server simulator (on a beacon port of the
// test's own) and the online-service simulator, both on 127.0.0.1.
#include "app/startup.h"
#include "control/component_registry.h"
#include "control/firmware.h"
#include "control/panel.h"
#include "control/server.h"
#include "frame/locations.h"
#include "frame/persistent_storage.h"
#include "frame/settings.h"
#include "gui_support.h"
#include "launcher/device_row.h"
#include "launcher/elevator.h"
#include "launcher/main_dialog.h"
#include "launcher/system_rows.h"
#include "support/devsim_fixture.h"
#include "support/wait.h"
#include "toolkit/ui_thread.h"
#include "vorn/urls.h"
#include "vorn/vorn_auth_handler.h"
#include "vorn/vorn_client.h"
#include "vorn_simulator.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

namespace mainwintest {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

/// An announcement for a device object that is never connected (no traffic).
inline net::ServiceInfo service_of(const std::string& serial, const std::string& ip, const std::string& uuid,
                                   const std::string& mode = "app") {
    net::ServiceInfo info;
    info.ip = ip;
    info.port = 1;
    info.uuid = uuid;
    info.name = "dev" + serial;
    info.type = net::CONTROL_SERVICE_TYPE;
    info.properties = {{"serial_number", serial},      {"mode", mode},
                       {"device_name", "Test device"}, {"hardware_version", "1.0"},
                       {"firmware_version", "1.0.0"},  {"connection_type", "usb"},
                       {"vendor_id", "0x4b4c"},        {"product_id", "0xa2c0"}};
    return info;
}

class MainWindowTest : public ::testing::Test, public testsupport::DevsimHarness {
protected:
    void SetUp() override {
        guitest::gui_app();
        toolkit::ui_thread();
        // Done before a window opens, so that files left by an earlier test are not taken for this
        // one's state.
        clean_data_folder();
        auto& s = settingskit::settings();
        s.set("CP_VERSION", "1.0.0");
        // The settings outlive a test, and some tests change these flags without putting them
        // back, so each one starts from known values.
        s.set("NONETWORK", false);
        s.set("LOCALONLY", false);
        s.set("MANUFACTURING", false);
        s.set("VORN_CLIENT_ID", "MainWindowClient");
        s.set("VORN_CLIENT_SECRET", "MainWindowSecret");
        s.set("VORN_TOKEN_KEY", std::string(332, 'a')); // 166 bytes as hex text
        s.set("NOCV", false);
        vornsim::SimOptions options;
        options.client_id = "MainWindowClient";
        options.client_secret = "MainWindowSecret";
        options.catalog_dir = KOLVRANE_SOURCE_DIR "/tools/vornsim/demo";
        options.news = "Welcome";
        vorn_sim = std::make_unique<vornsim::VornSimulator>(options);
        // The address exists only once the simulator has been built. Both server settings lead to
        // the same simulator, and form_urls() has to follow them.
        s.set("VORN_UM_SERVER", vorn_sim->url());
        s.set("VORN_DFM_SERVER", vorn_sim->url());
        s.set("VORN_CA_FILE", vorn_sim->ca_file());
        s.set("DOWNLOAD_CA_FILE", vorn_sim->ca_file());
        vorn::form_urls();
        vorn::VornAuthHandler().clear();
        // Copied before the replacements below, because calls() hands out the shared table itself;
        // TearDown writes the copy back.
        m_saved_calls = launcher::Elevator::calls();
        launcher::Elevator::calls().has_admin = [] { return true; };
        launcher::Elevator::calls().relaunch = [](bool) {};
        launcher::Elevator::clear_denied();
        start_browser();
    }

    void TearDown() override {
        // The window goes first, while the client and browser it was given still exist.
        window.reset();
        client.reset();
        stop_all();
        vorn_sim.reset();
        launcher::Elevator::calls() = m_saved_calls;
        // The condition is never true, so this runs for its full time limit.
        guitest::wait_for([] { return false; }, 0.05); // lets deleted rows go
    }

    static void clean_data_folder() {
        // With the error code, a folder that can't be opened gives an empty loop instead of an
        // exception, and a failed removal doesn't stop the others.
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(frame::locations().kolvrane_folder, ec))
            if (entry.path().filename() != "tmp" && entry.path().filename() != "logs")
                fs::remove_all(entry.path(), ec);
    }

    launcher::MainDialog::Options options() {
        launcher::MainDialog::Options o;
        o.storage = store();
        // Set `client` before calling options(), otherwise the window gets a null pointer here.
        o.client = client.get();
        o.browser = browser.get();
        o.timing.fetch_news = [] { return std::optional<std::string>("Welcome"); };
        // A test may open several windows in turn over the same stores.
        o.close_stores = false;
        o.os = platform::Os::Linux;
        o.monitor.poll_interval = 0.02;
        o.monitor.stop_service = [] {};
        return o;
    }

    static frame::Storage store() { return frame::get_slug_storage(frame::StorageFormat::JSON); }

    launcher::MainDialog& open(launcher::MainDialog::Options o) {
        window = std::make_unique<launcher::MainDialog>(std::move(o));
        window->show();
        return *window;
    }
    launcher::MainDialog& open() {
        // This destroys the previous client, so reset an earlier window before calling open()
        // again.
        client = std::make_unique<vorn::VornClient>("Test/1", 2.0, 1, 1);
        return open(options());
    }

    // Null while the device has no row, which lets tests poll for its arrival.
    launcher::DeviceRow* row_of(const std::string& serial) const {
        for (auto* row : window->device_rows())
            if (row->device()->serial == serial)
                return row;
        return nullptr;
    }
    // Keeps the order of the window's rows, so tests can check sorting as well as presence.
    std::vector<std::string> row_serials() const {
        std::vector<std::string> out;
        for (auto* row : window->device_rows())
            out.push_back(row->device()->serial);
        return out;
    }
    static QStringList items(const QComboBox* combo) {
        QStringList out;
        for (int k = 0; k < combo->count(); ++k)
            out << combo->itemText(k);
        return out;
    }

    /// Firmware components that find the restarted device through the test's own browser and poll
    /// quickly; returns the registration they replace, for the tear-down.
    control::ComponentFactory use_quick_firmware() {
        auto saved = control::find_component_class("Firmware", platform::current_os());
        // The registered factory keeps this raw pointer, so the returned registration must be put
        // back before the browser goes.
        net::BeaconBrowser* own = browser.get();
        control::register_component_class("Firmware", [own](const std::optional<std::string>& target) {
            control::FirmwareOptions o;
            o.boot_wait_seconds = 10;
            o.update.poll_interval = 0.01;
            o.update.failure_wait = 0;
            return std::make_unique<control::Firmware>(target.value_or(""), own, o);
        });
        return saved;
    }

    /// A control panel of `serial`'s type, version `v`, that writes its arguments into `record`.
    static void install_recording_panel(const std::string& serial, const std::string& v,
                                        const fs::path& record) {
        control::Panel panel(serial);
        const fs::path folder = panel.version_folder(toolkit::version(v));
        fs::create_directories(folder);
        const fs::path script = folder / "panel";
        // The temporary stream closes the file at the end of this statement, before anything can
        // run the script. Each start appends one line, such as "--use-device 2100000000015", so a
        // second start would show the serial twice.
        std::ofstream(script) << "#!/bin/sh\necho \"$@\" >> '" << record.string() << "'\n";
        // The owner's execute bit is what makes the script startable.
        fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    }

    std::unique_ptr<vornsim::VornSimulator> vorn_sim;
    std::unique_ptr<vorn::VornClient> client;
    std::unique_ptr<launcher::MainDialog> window;
    testsupport::TempDir scratch;

private:
    launcher::Elevator::Calls m_saved_calls;
};

} // namespace mainwintest
