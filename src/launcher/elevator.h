#pragma once
// Elevation on demand: an owner (main window, server monitor, a row) that needs administrator
// rights asks the user, stores what it was about to do under its own key in the shared
// elevation store, and relaunches the Launcher elevated; the new instance reads the command
// back (checked, since the store is writable by every local user) and repeats it.
#include "frame/persistent_storage.h"

#include <nlohmann/json.hpp>

#include <QWidget>

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace launcher {

namespace kit {
class MessageDialog;
}

class Elevator {
public:
    using Json = nlohmann::ordered_json;

    /// What the elevation requests reach outside the object; tests replace them.
    struct Calls {
        std::function<bool()> has_admin;
        /// `app::rerun`: does not come back when the relaunch worked.
        std::function<void(bool as_admin)> relaunch;
        /// The window the question is shown over; none for a top-level question.
        std::function<QWidget*()> question_parent;
        /// How often a waiting caller looks for the answer or the relaunch outcome.
        double poll_interval = 0.01;
        /// How long the question waits for its answer; past it (nobody there, or a UI loop
        /// that no longer runs) the answer is No.
        double answer_timeout = 3600.0;
        static Calls native();
    };
    static Calls& calls();

    explicit Elevator(std::string state_key = "Elevator");
    virtual ~Elevator() = default;
    Elevator(const Elevator&) = delete;
    Elevator& operator=(const Elevator&) = delete;

    /// True with administrator rights; false when refused (now or earlier in this process).
    /// When the user agrees and the relaunch works, the process ends inside the call.
    bool assure_admin(const std::vector<std::string>& reasons);
    bool assure_admin(const std::string& reason);

    /// Writes the owner's command (`_state_cmd`) under its key; owners implement it.
    virtual void store_state();
    /// Repeats the stored command; owners implement it.
    virtual void restore_state();
    /// Sets the owner's key to none and saves the store.
    void clean_state();

    /// UI thread (callers elsewhere wait for the answer): the elevation question. Esc, or
    /// the dialog closing any other way without an answer, counts as No.
    bool ask_user(const std::vector<std::string>& reasons);
    /// Runs the relaunch on a thread of its own while the UI keeps running; raises what the
    /// relaunch raised, or "Canceled" when it came back.
    void ui_rerun(bool as_admin);

    const std::string& state_key() const { return m_state_key; }
    /// The elevation store "elevator", shared by every owner.
    static frame::Storage store();
    static bool is_denied(const std::string& reason);
    /// Forgets every refusal (a restart does the same).
    static void clear_denied();

    /// The question's text for `reasons`, and its dialog (not shown yet, deleted when closed).
    static QString question_text(const std::vector<std::string>& reasons);
    static kit::MessageDialog* make_question(const std::vector<std::string>& reasons, QWidget* parent);

    Json _state_cmd;

protected:
    /// The command under the owner's key when it has the shape the owner accepts; a command
    /// of any other shape is logged and dropped (the key cleared). `take` clears the key in
    /// any case, before the caller acts on the command.
    std::optional<Json> read_resume_command(bool take = true);

private:
    std::string m_state_key;
    std::recursive_mutex m_lock;
};

} // namespace launcher
