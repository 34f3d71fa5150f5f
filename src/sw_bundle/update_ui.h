#pragma once
// The progress target of every long operation (downloads, installs, firmware writes). Callers
// are worker threads; implementations that touch widgets move themselves to the UI thread.
#include <string>

namespace sw_bundle {

class DriskUpdateI {
public:
    virtual ~DriskUpdateI() = default;

    /// Empties the progress bar and its label.
    virtual void reset_progress() {}
    /// A new step with progress begins.
    virtual void start_progress() = 0;
    /// Whole percentages 0 to 100; -1 starts a step of unknown length, -2 a firmware part.
    virtual void set_progress(int percent) = 0;
    virtual void set_progress_label(const std::string& label) = 0;
    /// One informational line; markup allowed.
    virtual void show_info(const std::string& info) = 0;
    /// The whole update ended; the status text may be empty. Logged at debug level.
    virtual void update_complete(const std::string& status = {});
    /// True when the running operation should stop.
    virtual bool must_quit() { return false; }
    /// An update run begins.
    virtual void update_started(const std::string& status = {}) {}
    /// Targets that show informational lines can mute them during a firmware upload, whose
    /// protocol reports in bulk.
    virtual void disable_info() {}
    virtual void enable_info() {}
};

/// Reports nothing anywhere.
class DummyUpdateUI : public DriskUpdateI {
public:
    void reset_progress() override {}
    void start_progress() override {}
    void set_progress(int) override {}
    void set_progress_label(const std::string&) override {}
    void show_info(const std::string&) override {}
    void update_complete(const std::string& = {}) override {}
    bool must_quit() override { return false; }
    void update_started(const std::string& = {}) override {}
};

/// The default target of every component operation.
extern DummyUpdateUI dummy_ui;

} // namespace sw_bundle
