/*
 * Lets component tests run without touching the real system: the fixture hands
 * control::SystemSeams a set of fakes, and the tests script these through plain members and read
 * back what they recorded. SetUp resets settings and catalog and installs the seams through
 * use_os, which a test may call again to change the system. offer() publishes a package in the
 * simulator and returns the matching record, which goes to load_description before install. The
 * seams refer to members of the fixture, so they have to be removed before those members end.
 */
#pragma once
// Components under test: downloads come from an online-service simulator on 127.0.0.1 over
// HTTPS (one per test program), the operating system is made of fakes that any system's logic
// can run on, and the shared data folder is emptied before each test.
#include "control/driver_win.h"
#include "control/system_seams.h"
#include "frame/locations.h"
#include "frame/settings.h"
#include "support/fake_command_runner.h"
#include "support/fake_processes.h"
#include "support/fake_registry.h"
#include "support/temp_dir.h"
#include "sw_bundle/update_ui.h"
#include "toolkit/sha512.h"
#include "vorn_simulator.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace controltest {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

/// Everything a component reported.
struct RecordingUI : sw_bundle::DriskUpdateI {
    // Filled in the order of the calls, so a test can compare the whole list or look at the last
    // entry.
    std::vector<std::string> labels, infos;
    std::vector<int> progress;
    int starts = 0;
    void start_progress() override { ++starts; }
    void set_progress(int percent) override { progress.push_back(percent); }
    void set_progress_label(const std::string& label) override { labels.push_back(label); }
    void show_info(const std::string& info) override { infos.push_back(info); }
    // Finds an entry equal to the whole text; a part of a message does not match.
    bool showed(const std::string& text) const {
        return std::find(infos.begin(), infos.end(), text) != infos.end();
    }
};

struct ZipEntry {
    std::string name;
    std::string content;
    // Permission bits stored with the entry. The server tests pass 0755 for the program they pack.
    int mode = 0644;
};

// ASSERT_EQ needs a function returning void, and when it fails it leaves just this function, so
// the calling test goes on.
inline void write_zip(const fs::path& path, const std::vector<ZipEntry>& entries) {
    fs::create_directories(path.parent_path());
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
    for (const auto& entry : entries) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, entry.name.c_str());
        // The header is written before the content, so size, type and mode have to be set by then.
        archive_entry_set_size(e, static_cast<la_int64_t>(entry.content.size()));
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, static_cast<mode_t>(entry.mode));
        archive_write_header(a, e);
        archive_write_data(a, entry.content.data(), entry.content.size());
        archive_entry_free(e);
    }
    // Closing writes the directory at the end of the zip; until then the file is incomplete.
    archive_write_close(a);
    archive_write_free(a);
}

/// The manager server's service, as far as the components see it.
struct ServiceLog {
    // One text for each recorded call, such as "stop" or "install <folder> autostart", in order
    // and including calls that then throw.
    std::vector<std::string> calls;
    // Set by an install and cleared by a delete; a test sets it beforehand to pretend that a
    // service exists.
    bool installed = false;
    bool fail_stop = false;
    std::string folder;        ///< what the installed service runs from
    std::string broken_folder; ///< a service installed from here does not start
};

// Keeps its state in the ServiceLog it refers to, because the seam makes a new object for each
// request. The log must outlive these objects.
class FakeServiceControl : public sw_bundle::ServiceControl {
public:
    explicit FakeServiceControl(ServiceLog& log) : m_log(log) {}
    // Always succeeds and overwrites the folder even if a service is already installed, so a
    // missing delete shows only in the recorded calls.
    void install_server_service(const std::string& folder, bool autostart) override {
        m_log.calls.push_back("install " + folder + (autostart ? " autostart" : ""));
        m_log.installed = true;
        m_log.folder = folder;
    }
    void delete_server_service() override {
        // Recorded before the check, so a refused attempt is visible as well.
        m_log.calls.push_back("delete");
        if (!m_log.installed)
            throw sw_bundle::ServiceControlError("no such service");
        m_log.installed = false;
    }
    void start_server_service() override {
        m_log.calls.push_back("start");
        if (!m_log.installed)
            throw sw_bundle::ServiceControlError("no such service");
        // An empty broken_folder means that no service is broken. Without that test, a service
        // marked as installed but given no folder would match it and fail to start.
        if (!m_log.broken_folder.empty() && m_log.folder == m_log.broken_folder)
            throw sw_bundle::ServiceControlError("the service ended at once");
    }
    void stop_server_service() override {
        m_log.calls.push_back("stop");
        // Does not look at installed: stopping fails only when a test asks for it.
        if (m_log.fail_stop)
            throw sw_bundle::ServiceControlError("stop failed");
    }
    bool is_server_service_installed() override { return m_log.installed; }
    void set_server_service_autostart(bool) override {}
    bool get_server_service_autostart() override { return false; }
    void self_restart_server_service() override {}

private:
    ServiceLog& m_log;
};

/// A recording runner that can also act before answering (an attached disk image appears).
struct ScriptedRunner : testsupport::FakeCommandRunner {
    // Runs ahead of the base class's answer, so it can change what the component finds once the
    // command returns. Left empty, it does nothing.
    std::function<void(const std::string& program, const std::vector<std::string>& args)> before;
    platform::CommandResult run(const std::string& program, const std::vector<std::string>& args,
                                std::optional<double> timeout) override {
        if (before)
            before(program, args);
        return FakeCommandRunner::run(program, args, timeout);
    }
};

class ControlTest : public ::testing::Test {
protected:
    // One simulator serves all tests of the suite through the static sim. It must exist before the
    // first SetUp, which takes the certificate file from it.
    static void SetUpTestSuite() {
        vornsim::SimOptions options;
        options.client_id = "ControlTestClient";
        options.client_secret = "ControlTestSecret";
        sim = std::make_unique<vornsim::VornSimulator>(options);
    }
    // Ends the simulator with the suite instead of leaving it to the destruction of statics at
    // program end.
    static void TearDownTestSuite() { sim.reset(); }

    void SetUp() override {
        const fs::path data = frame::locations().kolvrane_folder;
        // With an error code, a data folder that cannot be opened gives an empty loop instead of
        // an exception.
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(data, ec))
            if (entry.path().filename() != "tmp" && entry.path().filename() != "logs")
                fs::remove_all(entry.path(), ec);
        // Written before each test because tests change them: the launcher test ends with another
        // DEVICE_SLUG, for which Launcher's constructor throws.
        auto& s = settingskit::settings();
        s.set("DOWNLOAD_CA_FILE", sim->ca_file());
        s.set("NONETWORK", false);
        s.set("DEVICE_SLUG", "kolvranelauncher");
        s.set("CP_VERSION", "1.0.0");
        catalog = Json{{"bundles", Json::object()}};
        control::forget_usb_folder_index();
        use_os(platform::current_os());
    }
    void TearDown() override { m_seams.reset(); }

    /// Runs the components as on `os`, with the fakes of this test.
    void use_os(platform::Os os) {
        // Only the seams are replaced. The fakes keep what they recorded, so a test that switches
        // systems clears the records itself.
        m_seams.reset();
        control::SystemSeams s;
        s.os = os;
        s.runner = &runner;
        // The same fake serves as processes and as starter, so both kinds of use end up in one
        // record.
        s.processes = &processes;
        s.starter = &processes;
        s.registry = &registry;
        // Looks up env at the time of the call, so a test may add variables later. A name not in
        // the map counts as unset, whatever the real environment holds.
        s.env = [this](const std::string& name) -> std::optional<std::string> {
            auto it = env.find(name);
            return it == env.end() ? std::nullopt : std::optional(it->second);
        };
        s.application_folder = "/opt/kolvrane";
        s.service_control = [this] { return std::make_unique<FakeServiceControl>(service); };
        // Records the call before answering, so failed attempts are counted too. The boolean is
        // true for adding and false for removing.
        s.effects_add_remove = [this](bool add, const std::string& folder) {
            effect_calls.emplace_back(add, folder);
            return effects_result;
        };
        s.effects_errors = [this] { return effect_errors; };
        s.check_daw_mode = [this] { return daw_needed; };
        s.prepare_daw_mode = [this] { ++daw_prepared; };
        m_seams.emplace(std::move(s));
    }

    /// Serves `file` (below `files`) for a component and gives its record, with `query` added
    /// to the URL.
    Json offer(const std::string& slug, const std::string& version, const fs::path& file,
               const std::string& changes = "", const std::string& query = "") {
        const std::string relative = fs::relative(file, files.path()).string();
        // Numbered by the current size, so offers become b0, b1 and so on. Earlier ones stay in
        // the catalog, which is published again as a whole.
        const std::string bundle = "b" + std::to_string(catalog["bundles"].size());
        catalog["bundles"][bundle] =
            Json{{"name", bundle},
                 {"description", bundle},
                 {"versions", Json::array({Json{{"version", "1"},
                                                {"components", Json::array({Json{{"name", slug},
                                                                                 {"slug", slug},
                                                                                 {"version", version},
                                                                                 {"changes", changes},
                                                                                 {"file", relative}}})}}})}};
        sim->set_catalog(catalog, files.str());
        // The part before the first dash names the product folder and the next part the target, or
        // "all" without a dash. So "effects-vellum" gives /software/effects/vellum/1.0.0/fx.zip
        // and "managerserver" gives /software/managerserver/all/1.6.50/server.zip. Anything after
        // a second dash is dropped from the path but stays in the slug.
        const auto dash = slug.find('-');
        std::string target = dash == std::string::npos ? "all" : slug.substr(dash + 1);
        target = target.substr(0, target.find('-'));
        const std::string path = "/software/" + slug.substr(0, dash) + "/" + target + "/" + version + "/" +
                                 file.filename().string();
        // The hash is taken from the file as it is now, so a file changed after this call no
        // longer matches its record.
        return Json{{"name", "Test " + slug},
                    {"slug", slug},
                    {"version", version},
                    {"url", sim->url(path) + query},
                    {"hash_sha512", toolkit::file_sha512(file.string())},
                    {"changes", changes}};
    }

    /// A file below `files` with `content`.
    fs::path file(const std::string& name, const std::string& content) {
        testsupport::write_file(files / name, content);
        return files / name;
    }

    // Being inline, it is one object for the whole program even when several test sources include
    // this header.
    static inline std::unique_ptr<vornsim::VornSimulator> sim;
    testsupport::TempDir files;
    Json catalog;
    ScriptedRunner runner;
    testsupport::FakeProcesses processes;
    testsupport::FakeRegistry registry;
    std::map<std::string, std::string> env;
    ServiceLog service;
    std::vector<std::pair<bool, std::string>> effect_calls;
    // By default effects succeed and no DAW preparation is asked for; a test changes just what it
    // needs.
    bool effects_result = true;
    std::vector<std::string> effect_errors;
    bool daw_needed = false;
    int daw_prepared = 0;
    RecordingUI ui;

private:
    // Declared last and so destroyed first, before the fakes it points to. It is empty until the
    // first use_os, as the seams can be built only once a system is chosen.
    std::optional<control::ScopedSeams> m_seams;
};

} // namespace controltest
