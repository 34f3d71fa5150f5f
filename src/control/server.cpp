#include "control/server.h"

#include "control/system_seams.h"
#include "frame/locations.h"
#include "frame/log.h"

#include <mutex>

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
    bool result = false;
    try {
        const bool downloaded = download(ui);
        // After a failed download the highest version is the previous one: the service comes
        // back from it, and the failure is still reported.
        const toolkit::version highest = version_downloaded();
        if (highest)
            control->install_server_service(version_folder(highest), true);
        ui.set_progress_label(step_label("Installing"));
        control->start_server_service();
        result = downloaded;
    } catch (const std::exception& e) {
        frame::e("Server installation failed:", frame::describe_exception(e));
        result = false;
    }
    call_hook(&MonitorHooks::resume);
    return result;
}

bool Server::uninstall(DriskUpdateI&) {
    throw NotImplementedError("not implemented");
}

} // namespace control
