#include "control/server.h"

#include "control/system_seams.h"
#include "frame/locations.h"
#include "frame/log.h"

#include <filesystem>
#include <mutex>

namespace fs = std::filesystem;

namespace control {

namespace {

struct MonitorHooks {
    std::mutex mutex;
    std::function<void()> suspend, resume;
};

MonitorHooks& hooks() {
    static MonitorHooks h;
    return h;
}

// The hook is copied under the lock and called after its release: one that called
// set_server_monitor_hooks() would otherwise deadlock on the mutex. An empty hook is skipped.
void call_hook(std::function<void()> MonitorHooks::*which) {
    std::function<void()> fn;
    {
        std::lock_guard lock(hooks().mutex);
        fn = hooks().*which;
    }
    if (fn)
        fn();
}

} // namespace

void set_server_monitor_hooks(std::function<void()> suspend, std::function<void()> resume) {
    std::lock_guard lock(hooks().mutex);
    hooks().suspend = std::move(suspend);
    hooks().resume = std::move(resume);
}

Server::Server() : SwControl(frame::server_slug, "servers") {}

toolkit::version Server::version_installed(dev::RemoteDevice*) {
    return version_downloaded();
}

toolkit::version Server::version_running(dev::RemoteDevice*) {
    return version_downloaded();
}

void Server::start(const std::vector<std::string>&, bool) {
    frame::e("DO SERVER START");
    auto control = seams()->service_control();
    if (!control->is_server_service_installed())
        control->install_server_service(version_folder(version_installed()), false);
    control->start_server_service();
}

bool Server::install(dev::RemoteDevice*, DriskUpdateI& ui) {
    auto control = seams()->service_control();
    // What runs now, to come back to when the new version cannot take its place.
    const toolkit::version previous = version_downloaded();
    call_hook(&MonitorHooks::suspend);
    try {
        control->stop_server_service();
    } catch (const std::exception& e) {
        frame::e("Stopping the server service failed:", frame::describe_exception(e));
    }
    try {
        control->delete_server_service();
    } catch (const std::exception& e) {
        frame::e("Deleting the server service failed:", frame::describe_exception(e));
    }
    bool installed = false;
    try {
        if (download_version(ui)) {
            control->install_server_service(version_folder(version), true);
            ui.set_progress_label(step_label("Installing"));
            control->start_server_service();
            installed = true;
        }
    } catch (const std::exception& e) {
        frame::e("Server installation failed:", frame::describe_exception(e));
        note_failure(InstallError::InstallerFailed, e.what());
    }
    if (installed) {
        remove_other_versions();
    } else {
        // The old service is gone: bring the previous version back (its folder is kept until
        // the new one runs), and drop the version that failed.
        std::error_code ec;
        if (previous.str() != version.str())
            fs::remove_all(version_folder(version), ec);
        if (previous && fs::is_directory(version_folder(previous), ec)) {
            try {
                control->install_server_service(version_folder(previous), true);
                control->start_server_service();
                frame::i("Server", previous.str(), "restored");
            } catch (const std::exception& e) {
                frame::e("Restoring server", previous.str(), "failed:", frame::describe_exception(e));
            }
        }
    }
    call_hook(&MonitorHooks::resume);
    return installed;
}

bool Server::uninstall(DriskUpdateI&) {
    throw NotImplementedError("not implemented");
}

} // namespace control
