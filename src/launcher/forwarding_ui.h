#pragma once
// A progress target for worker threads that report into a window which may go away while they
// run: every call is queued to the UI thread and dropped there once the window is gone.
#include "sw_bundle/update_ui.h"
#include "toolkit/ui_thread.h"

#include <QPointer>

#include <atomic>
#include <memory>
#include <string>

namespace launcher {

template <class Target> class ForwardingUI : public sw_bundle::DriskUpdateI {
public:
    ForwardingUI(Target* target, std::shared_ptr<std::atomic<bool>> gone)
        : m_target(target), m_gone(std::move(gone)) {}

    void reset_progress() override {
        post([](Target& t) { t.reset_progress(); });
    }
    void start_progress() override {
        post([](Target& t) { t.start_progress(); });
    }
    void set_progress(int percent) override {
        post([percent](Target& t) { t.set_progress(percent); });
    }
    void set_progress_label(const std::string& label) override {
        post([label](Target& t) { t.set_progress_label(label); });
    }
    void show_info(const std::string& info) override {
        post([info](Target& t) { t.show_info(info); });
    }
    void update_complete(const std::string& status = {}) override {
        post([status](Target& t) { t.update_complete(status); });
    }
    void update_started(const std::string& status = {}) override {
        post([status](Target& t) { t.update_started(status); });
    }
    void disable_info() override {
        post([](Target& t) { t.disable_info(); });
    }
    void enable_info() override {
        post([](Target& t) { t.enable_info(); });
    }
    bool must_quit() override { return m_gone && m_gone->load(); }

private:
    template <class F> void post(F f) {
        QPointer<Target> target = m_target;
        toolkit::ui_thread().enqueue_task([target, f] {
            if (target)
                f(*target);
        });
    }

    QPointer<Target> m_target;
    std::shared_ptr<std::atomic<bool>> m_gone;
};

} // namespace launcher
