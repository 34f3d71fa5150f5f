#include "launcher/launcher_main.h"

#include "app/internet.h"
#include "app/shutdown.h"
#include "app/startup.h"
#include "frame/cmdline.h"
#include "frame/errors.h"
#include "frame/log.h"
#include "frame/settings.h"
#include "launcher/application.h"
#include "launcher/placeholder_window.h"
#include "platform/os.h"

#include <QStyle>
#include <QStyleFactory>

#include <memory>
#include <thread>

namespace launcher {

namespace {

// Steps still to come, each filled by the work that brings its subsystem. They are called
// from the sequence below so that their place in the order is fixed now.

/// Takes the single-instance mark or hands over to the running Launcher (guard and IPC).
void acquire_single_instance() {}

/// Installs a Launcher version that an earlier run downloaded (software components, elevation).
void self_update_at_start() {}

/// Opens the main store, migrates legacy preferences and handles "--forget" (storage).
void open_main_store_and_migrate() {}

/// The stored "launcher_flags" of the main store (storage); none until the store exists.
std::string stored_launcher_flags() { return {}; }

/// Switches off App Nap on macOS (power awareness).
void disable_app_nap() {}

int run_sequence(int argc, char** argv) {
    auto& args = app::process_arguments();
    args.assign(argv, argv + argc);

    app::set_startup_environment();                 // 1
    settingskit::reload_settings();                 // 2
    app::assign_startup_settings();                 // 3
    frame::KolvraneLogger::start();                 // 4
    frame::register_parser_fallbacks();
    app::register_internet_check_fallbacks();
    acquire_single_instance();                      // 5, 7
    QCoreApplication::setSetuidAllowed(true);       // 6

    std::unique_ptr<Application> application;       // 8
    try {
        application = std::make_unique<Application>(argc, argv);
        QStyle* style = QStyleFactory::create("Windows");
        if (!style)
            throw frame::KolvraneError("the style \"Windows\" is not available");
        QApplication::setStyle(style);
    } catch (const std::exception& ex) {
        frame::e(frame::describe_exception(ex));
        app::force_quit();
    }

    self_update_at_start();                         // 9
    open_main_store_and_migrate();                  // 10, 11, 12
    args = app::merge_launcher_flags(args, stored_launcher_flags()); // 13
    frame::parse_launcher_cmd_args(args);           // 14
    app::write_banner(args, platform::current_process_has_admin()); // 15
    disable_app_nap();                              // 16
    frame::i("--- APP BEGIN ---");                  // 17

    // 18: the main-window module's objects; the first internet check runs in the background.
    std::thread([] { app::has_internet_connection(); }).detach();

    PlaceholderWindow window(QString::fromStdString(settingskit::settings().text("CP_VERSION"))); // 19
    window.show();
    return QApplication::exec();                    // 20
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
    frame::i("--- APP END ---");                     // 21
    app::force_quit();
}

} // namespace launcher
