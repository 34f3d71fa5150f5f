#include "launcher/launcher_main.h"

#include "app/bring_launcher.h"
#include "app/internet.h"
#include "app/migration.h"
#include "app/relaunch.h"
#include "app/resume_seal.h"
#include "app/shutdown.h"
#include "app/startup.h"
#include "control/component_registry.h"
#include "control/launcher.h"
#include "dev/device_catalog.h"
#include "frame/cmdline.h"
#include "frame/errors.h"
#include "frame/locations.h"
#include "frame/log.h"
#include "frame/persistent_storage.h"
#include "frame/settings.h"
#include "frame/single_instance.h"
#include "launcher/application.h"
#include "launcher/device_row.h"
#include "launcher/kfx_folder_dialog.h"
#include "launcher/main_dialog.h"
#include "launcher/ui_probe.h"
#include "platform/os.h"
#include "platform/power.h"
#include "sw_bundle/install_history.h"
#include "sw_bundle/sw_control.h"
#include "toolkit/ui_thread.h"
#include "vorn/vorn_client.h"

#include <QStyle>
#include <QStyleFactory>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

namespace launcher {

namespace {

// Steps still to come, each filled by the work that brings its subsystem. They are called
// from the sequence below so that their place in the order is fixed now.

/// Runs a step of the installation history; its failure never stops the start.
void with_history(const std::function<void(sw_bundle::InstallHistory&)>& step) {
    try {
        auto history = sw_bundle::InstallHistory::launcher();
        step(history);
    } catch (const std::exception& ex) {
        frame::e("Install history:", frame::describe_exception(ex));
    }
}

/// Installs a Launcher version that an earlier run downloaded: unelevated, relaunches elevated
/// (a refusal is logged and the Launcher starts as it is); elevated, hands over to the installer.
void self_update_at_start() {
    control::Launcher component;
    // A replaced process cannot record its own success: the run after it does.
    with_history([&](auto& history) {
        history.settle_pending(sw_bundle::installed_version_text(component, nullptr));
    });
    const toolkit::version downloaded = component.version_downloaded();
    if (!(downloaded > component.version_installed()))
        return;
    if (!platform::current_process_has_admin()) {
        try {
            app::rerun(true);
        } catch (const std::exception& ex) {
            frame::e("Rerun exception", frame::describe_exception(ex));
        }
        return;
    }
    frame::del_sem(app::single_instance_mark());
    auto record = sw_bundle::record_of(component, nullptr);
    record.type = record.slug = "kolvranelauncher"; // what bundles call it
    record.version_after = downloaded.str();
    const auto started = std::chrono::steady_clock::now();
    with_history([&](auto& history) { history.set_pending(record); });
    component.install();
    record.result = sw_bundle::kResultFailed;
    record.error = "The installer of version " + downloaded.to_string() + " did not start";
    record.duration = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    with_history([&](auto& history) {
        history.clear_pending();
        history.append(record);
    });
    frame::e("Something went wrong trying to install Launcher v" + downloaded.to_string());
}

/// Switches off App Nap on macOS.
void disable_app_nap() {
    if (platform::current_os() == platform::Os::MacOS && !platform::disable_app_nap())
        frame::w("Could not switch off App Nap");
}

bool has_raw_argument(const std::vector<std::string>& args, const char* option) {
    return std::find(args.begin() + 1, args.end(), option) != args.end();
}

void try_bring_launcher() {
    frame::i("Instance already running. Trying bring_to_front.");
    try {
        app::bring_launcher();
    } catch (const std::exception& ex) {
        frame::e(frame::describe_exception(ex));
    }
}

/// Takes the single-instance mark, waiting about 5 seconds for an elevated predecessor that
/// hands over; a second plain start brings the first window forward and ends.
bool acquire_single_instance(bool admin) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (!frame::already_running(app::single_instance_mark()))
            return true;
        if (!admin)
            try_bring_launcher();
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return false;
}

/// The main store, the legacy migration, "--forget" and the stored launcher flags.
frame::Storage open_main_store(const std::vector<std::string>& raw_args) {
    const std::string folder = frame::get_panel_base_path();
    std::filesystem::create_directories(folder);
    frame::Storage store = frame::get_slug_storage(frame::StorageFormat::JSON); // 10
    try {                                                                       // 11
        app::migrate(folder, *store);
    } catch (const std::exception& ex) {
        frame::e(frame::describe_exception(ex));
        frame::e("Migration error");
    }
    DeviceRow::drop_default_records(*store);
    if (has_raw_argument(raw_args, "--forget")) { // 12
        frame::i("deleting settings");
        app::forget_settings(folder, store.get());
    }
    return store;
}

int run_sequence(int argc, char** argv) {
    auto& args = app::process_arguments();
    args.assign(argv, argv + argc);

    app::set_startup_environment(); // 1
    settingskit::reload_settings(); // 2
    app::assign_startup_settings(); // 3
    frame::KolvraneLogger::start(); // 4
    frame::register_parser_fallbacks();
    app::register_internet_check_fallbacks();
    control::register_component_maker();
    const bool admin = platform::current_process_has_admin();
    if (admin) // the secret that vouches for the commands this relaunch resumes
        app::resume_seal().open_from_arguments(args);
    const bool holds_mark = acquire_single_instance(admin); // 5
    QCoreApplication::setSetuidAllowed(true);               // 6
    if (!holds_mark) {                                      // 7
        try_bring_launcher();
        app::force_quit();
    }

    std::unique_ptr<Application> application; // 8
    try {
        application = std::make_unique<Application>(argc, argv);
        QStyle* style = QStyleFactory::create("Windows");
        if (!style)
            throw frame::KolvraneError("the style \"Windows\" is not available");
        QApplication::setStyle(style);
        toolkit::ui_thread(); // binds the looper to this, the UI thread
        static KfxFolderDialogPresenter folder_dialogs;
        sw_bundle::set_folder_dialog_presenter(&folder_dialogs);
    } catch (const std::exception& ex) {
        frame::e(frame::describe_exception(ex));
        app::force_quit();
    }

    if (!has_raw_argument(args, "--development")) // 9
        self_update_at_start();
    const std::vector<std::string> raw_args = args;
    frame::Storage store = open_main_store(raw_args); // 10, 11, 12
    sw_bundle::prune_partial_downloads();
    const auto flags = store->get("launcher_flags", ""); // 13
    // No stored flag redirects or weakens the online service: any local user can write the store.
    const std::string stored =
        app::stored_flags_for(flags.is_string() ? flags.get<std::string>() : std::string());
    args = app::merge_launcher_flags(args, stored);
    frame::parse_launcher_cmd_args(args); // 14
    dev::set_device_fallbacks();
    app::write_banner(args, platform::current_process_has_admin()); // 15
    disable_app_nap();                                              // 16
    frame::i("--- APP BEGIN ---");                                  // 17

    // 18: the main-window module's objects; the first internet check runs in the background.
    settingskit::settings().setfallback("VORN_CA_FILE", ""); // none: the shipped certificate bundle
    vorn::VornClient& client = vorn::VornClient::instance(vorn::launcher_user_agent(), 5.0, 3, 1);
    std::thread([] { app::has_internet_connection(); }).detach();

    // 19: the window lives until the process ends.
    MainDialog::Options options;
    options.storage = store;
    options.client = &client;
    auto* window = new MainDialog(std::move(options));
    window->show();
    start_ui_probe_from_environment();
    return QApplication::exec(); // 20
}

} // namespace

int launcher_main(int argc, char** argv) {
    try {
        run_sequence(argc, argv);
    } catch (...) {
        const std::string text = frame::describe_current_exception();
        app::write_hardfault(text);
        std::fprintf(stderr, "%s\n", text.c_str());
        frame::e(text);
        std::fflush(nullptr);
        platform::terminate_process(1);
    }
    frame::i("--- APP END ---"); // 21
    app::force_quit();
}

} // namespace launcher
