#include "toolkit/download_activity.h"

#include "frame/errors.h"
#include "frame/log.h"
#include "toolkit/download.h"

#include <functional>
#include <mutex>

namespace toolkit {

namespace {

struct ActivityRegistry {
    std::mutex mutex;
    std::function<void(bool)> hook;
    int running = 0;
};

ActivityRegistry& registry() {
    static auto* r = new ActivityRegistry; // outlives worker threads still running at exit
    return *r;
}

// Called under the registry's lock so that "on" and "off" reach the hook in order.
void notify(ActivityRegistry& r, bool active) {
    if (!r.hook)
        return;
    try {
        r.hook(active);
    } catch (...) {
        frame::e("Download activity hook failed:", frame::describe_current_exception());
    }
}

} // namespace

void set_download_activity_hook(std::function<void(bool active)> hook) {
    ActivityRegistry& r = registry();
    std::lock_guard lock(r.mutex);
    r.hook = std::move(hook);
}

DownloadActivity::DownloadActivity() {
    ActivityRegistry& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.running++ == 0)
        notify(r, true);
}

void DownloadActivity::end() {
    if (!m_active)
        return;
    m_active = false;
    ActivityRegistry& r = registry();
    std::lock_guard lock(r.mutex);
    if (--r.running == 0)
        notify(r, false);
}

} // namespace toolkit
