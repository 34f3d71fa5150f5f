/*
 * Prepares the setting for the update tests: a small catalogue on the simulated service, a window
 * with short waits, and helpers that read the window's rows, dialogs and console. A test usually
 * starts simulated devices, opens the window, waits for a row with an offer, starts the update and
 * compares the console's lines. FakeComponent stands in for real component classes through the
 * shared class registry, steered and recorded by its static members. Stored install modes and
 * history outlive a test, so SetUp removes them before the window opens, and TearDown puts the
 * registry's classes back.
 */
#pragma once
// The main window's update process against the simulators: the demo-like catalogue of a Kestra
// 16 (panel and firmware) and a Pellin 16 (panel), fake components for the rules, and the
// console's lines.
#include "app/resume_seal.h"
#include "control/component_registry.h"
#include "control/firmware.h"
#include "flash/device_flasher.h"
#include "launcher/admin_console.h"
#include "launcher/kit/console_dialog.h"
#include "launcher/kit/message_dialogs.h"
#include "launcher/kit/seams.h"
#include "launcher/resume_commands.h"
#include "main_window_support.h"
#include "sim_firmware_bundle.h"
#include "sw_bundle/install_history.h"
#include "toolkit/archive.h"
#include "update/update_runner.h"

#include <QLabel>
#include <QTest>
#include <QUrl>

#include <iostream>

namespace updatetest {

using namespace mainwintest;

// Thirteen digits, beginning with the device code that make_catalog gives the same model: 210
// here, 410 for the Pellin.
const std::string kKestra = "2100000000015";
const std::string kPellin = "4100000000017";

// Fills byte k with k * 7 + seed modulo 256, so files are repeatable and differ by seed: seed 1
// starts 1, 8, 15, seed 2 starts 2, 9, 16.
inline std::vector<std::uint8_t> payload(std::size_t count, unsigned seed) {
    std::vector<std::uint8_t> out(count);
    for (std::size_t k = 0; k < count; ++k)
        out[k] = static_cast<std::uint8_t>(k * 7 + seed);
    return out;
}

inline Json component(const std::string& name, const std::string& slug, const std::string& version,
                      const std::string& file) {
    return Json{{"name", name},
                {"slug", slug},
                {"version", version},
                {"file", file},
                {"changes", "Notes of " + name}};
}

/// A component of any type that installs without touching the system; what it did goes to a log.
class FakeComponent : public sw_bundle::SwControl {
public:
    // Static because the registry creates the instances out of the test's reach. The fixture does
    // not reset these members, so a test that reads or fills them clears them itself.
    static inline std::vector<std::string> log;
    static inline std::map<std::string, std::string> installed; // slug -> version
    static inline std::set<std::string> admin_types;

    FakeComponent() : SwControl("fake_components", "versions") {}
    // A slug missing from the map counts as version 0, so an offered 2.0.0 is newer and due.
    toolkit::version version_installed(dev::RemoteDevice*) override {
        const auto it = installed.find(slug_str.value_or(""));
        return toolkit::version(it == installed.end() ? "0" : it->second);
    }
    bool requires_admin() override { return admin_types.count(type.value_or("")) > 0; }
    // Does not update the installed map: the same version stays due until the test changes the
    // map.
    bool install(dev::RemoteDevice*, sw_bundle::DriskUpdateI&) override {
        log.push_back(type.value_or(""));
        needs_reboot = reboot_types.count(type.value_or("")) > 0;
        return true;
    }
    static inline std::set<std::string> reboot_types;
};

class UpdateProcessTest : public MainWindowTest {
protected:
    // The base class goes first, because the store, the scratch folder and the simulated service
    // are used right after it.
    void SetUp() override {
        MainWindowTest::SetUp();
        kit_answers().clear();
        // The main store outlives a test's data folder.
        for (const char* type : {"firmware", "panel", "driver_usb", "managerserver"})
            store()->remove(std::string("install_") + type + "_mode");
        // So does the installation history.
        frame::get_storage(sw_bundle::InstallHistory::launcher().path())->remove("records");
        make_catalog();
        // The firmware component finds the restarted device through the test's own browser.
        m_saved_firmware = use_quick_firmware();
    }
    void TearDown() override {
        MainWindowTest::TearDown();
        // A name that had a class before gets it back; one that had none is taken out of the
        // registry again.
        for (const auto& name : m_faked)
            if (m_saved.count(name))
                control::register_component_class(name, m_saved[name]);
            else
                control::unregister_component_class(name);
        // Must follow the loop. If a test faked "Firmware", the loop restores the quick class that
        // SetUp had put there, and only this line brings back the one from before the test.
        control::register_component_class("Firmware", m_saved_firmware);
        kit_answers().clear();
    }

    static launcher::kit::Answers& kit_answers() { return launcher::kit::Answers::instance(); }

    // The file names in the components are relative to the scratch folder handed over with the
    // catalogue. The Kestra's panel stays before its firmware, since tests take components.front()
    // or entry 0 as the panel.
    void make_catalog() {
        const fs::path base = scratch.path();
        devsim::write_firmware_bundle((base / "kestra16-2.4.0.zip").string(), "2.4.0",
                                      {{"cpu.bin", 0, 12, payload(700, 1), std::nullopt, std::nullopt},
                                       {"imx1.bin", 5, "1.1", payload(300, 2), std::nullopt, std::nullopt}});
        for (const char* panel : {"kestra-panel", "pellin-panel"}) {
            fs::create_directories(base / panel);
            testsupport::write_file(base / panel / "panel", "#!/bin/sh\n");
        }
        Json kestra_version{
            {"version", "1.1.0"},
            {"components",
             Json::array(
                 {component("Kestra 16 Control Panel", "panel-kestra16", "1.1.0", "kestra-panel"),
                  component("Kestra 16 Firmware", "firmware-kestra16", "2.4.0", "kestra16-2.4.0.zip")})}};
        Json pellin_version{{"version", "1.0.0"},
                            {"components", Json::array({component("Pellin 16 Control Panel", "panel-pellin16",
                                                                  "1.0.0", "pellin-panel")})}};
        catalog = Json{{"bundles",
                        {{"kestra16",
                          {{"name", "Kolvrane Kestra 16"},
                           {"description", "Kestra 16 software"},
                           {"device_code", "210"},
                           {"versions", Json::array({kestra_version})}}},
                         {"pellin16",
                          {{"name", "Kolvrane Pellin 16"},
                           {"description", "Pellin 16 software"},
                           {"device_code", "410"},
                           {"versions", Json::array({pellin_version})}}}}}};
        vorn_sim->set_catalog(catalog, base.string());
    }

    // Returned by value, so a test can change single settings before opening: a device that is
    // gone costs half a second here, while tests that expect a slow return raise the limit.
    launcher::MainDialog::Options fast() {
        auto o = options();
        o.device_wait_seconds = 0.5;
        o.device_poll_seconds = 0.02;
        o.update_end_pause_seconds = 0;
        o.resume_check_ms = 5000;
        o.repair_grace_ms = 200;
        return o;
    }
    launcher::MainDialog& open_fast() {
        // Each window gets a new client, because closing a window shuts the client it used.
        client = std::make_unique<vorn::VornClient>("Test/1", 2.0, 1, 1);
        return open(fast());
    }

    /// The row of `serial` once it offers a version.
    launcher::DeviceRow* offered_row(const std::string& serial) {
        launcher::DeviceRow* row = nullptr;
        guitest::wait_for([&] {
            row = row_of(serial);
            return row && row->update_button->isEnabled();
        });
        return row;
    }

    // Labels only, in console order and with their markup, so expected texts must contain the
    // tags, the leading spaces and entities such as &quot;.
    std::vector<std::string> console_lines() const {
        std::vector<std::string> out;
        for (QWidget* item : window->update_console->console()->items())
            if (auto* label = qobject_cast<QLabel*>(item))
                out.push_back(label->text().toStdString());
        return out;
    }
    bool console_has(const std::string& line) const {
        const auto lines = console_lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    // The OK button becoming enabled marks the end of a run. Where one window runs twice, also
    // wait for a line of the second run.
    bool update_finished() const {
        return window->update_console->isVisible() && window->update_console->ok_btn()->isEnabled();
    }
    std::string console_text() const {
        std::string text;
        for (const auto& line : console_lines())
            text += line + "\n";
        return text;
    }

    // Finds dialogs at any depth below the window, including subclasses of D. Returns null if none
    // is visible, and the window's tree keeps ownership.
    template <class D> D* visible_dialog() {
        for (D* d : window->findChildren<D*>())
            if (d->isVisible())
                return d;
        return nullptr;
    }

    /// The fake class for `name` on every system until the test ends.
    void use_fake(const std::string& name) {
        // Only the first call for a name saves the class; a second would otherwise save the fake
        // as the original.
        if (m_faked.insert(name).second)
            if (auto saved = control::find_component_class(name, platform::current_os()))
                m_saved[name] = saved;
        control::register_component_class(
            name, [](const std::optional<std::string>&) { return std::make_unique<FakeComponent>(); });
    }

    // Drops scheme and host, since the simulated service is told by path which file to corrupt. A
    // component without a URL gives an empty path.
    std::string url_path(const sw_bundle::SwControl& c) const {
        return QUrl(QString::fromStdString(c.url.value_or(""))).path().toStdString();
    }

    Json catalog;

private:
    control::ComponentFactory m_saved_firmware;
    std::map<std::string, control::ComponentFactory> m_saved;
    std::set<std::string> m_faked;
};

} // namespace updatetest
