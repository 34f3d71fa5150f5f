#include "launcher/elevator.h"

#include "app/relaunch.h"
#include "app/resume_seal.h"
#include "frame/errors.h"
#include "frame/log.h"
#include "launcher/kit/main_dialog.h"
#include "launcher/kit/message_dialogs.h"
#include "launcher/kit/seams.h"
#include "launcher/resume_commands.h"
#include "toolkit/process.h"
#include "toolkit/ui_thread.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QPointer>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <thread>

namespace launcher {

namespace {

// Guards the set below, which all Elevator objects share. is_denied() takes it itself, so do not
// call that with it held.
std::mutex denied_mutex;
std::set<std::string>& denied() {
    static std::set<std::string> reasons;
    return reasons;
}

std::string joined(const std::vector<std::string>& reasons) {
    std::string out;
    for (const auto& r : reasons)
        out += (out.empty() ? "" : ",") + r;
    return out;
}

void sleep_for(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

/// Keeps the UI alive on the UI thread while a caller waits; elsewhere just sleeps.
void wait_a_moment(double seconds) {
    if (toolkit::ui_thread().on_ui_thread() && QCoreApplication::instance())
        QCoreApplication::processEvents(QEventLoop::AllEvents, static_cast<int>(seconds * 1000) + 1);
    // processEvents() returns as soon as nothing is pending, so a short sleep keeps the UI thread
    // from spinning. For 0.05 s it handles events for at most 51 ms, then sleeps 5 ms; other
    // threads sleep the full 50 ms.
    sleep_for(toolkit::ui_thread().on_ui_thread() ? seconds / 10 : seconds);
}

} // namespace

Elevator::Calls Elevator::Calls::native() {
    Calls c;
    c.has_admin = [] { return toolkit::current_process_has_admin(); };
    c.relaunch = [](bool as_admin) { app::rerun(as_admin); };
    c.question_parent = [] { return static_cast<QWidget*>(kit::MainDialog::current()); };
    return c;
}

Elevator::Calls& Elevator::calls() {
    // Never deleted, so threads still running at exit can go on using it.
    static auto* c = new Calls(Calls::native());
    return *c;
}

Elevator::Elevator(std::string state_key) : m_state_key(std::move(state_key)) {}

frame::Storage Elevator::store() {
    std::error_code ec; // a missing folder would make every save of the command fail
    std::filesystem::create_directories(frame::get_slug_base_path(), ec);
    return frame::get_slug_named_storage(app::kElevationStoreName, frame::StorageFormat::JSON);
}

bool Elevator::is_denied(const std::string& reason) {
    std::lock_guard lock(denied_mutex);
    return denied().count(reason) > 0;
}

void Elevator::clear_denied() {
    std::lock_guard lock(denied_mutex);
    denied().clear();
}

bool Elevator::assure_admin(const std::string& reason) {
    // An empty reason becomes an empty list, which the other overload rejects with an exception.
    return assure_admin(reason.empty() ? std::vector<std::string>{} : std::vector<std::string>{reason});
}

bool Elevator::assure_admin(const std::vector<std::string>& reasons) {
    if (reasons.empty())
        throw frame::KolvraneError("Elevation without reason");
    // Held through the question and the relaunch, so a second thread waits and then meets the
    // recorded refusal instead of a second dialog.
    std::lock_guard lock(m_lock);
    if (calls().has_admin()) {
        frame::i("Already elevated.");
        return true;
    }
    for (const auto& reason : reasons) {
        // One refused reason is enough: after a No to "Install Server", a request for that and
        // "Install USB Driver" is refused without asking.
        if (is_denied(reason)) {
            frame::w("Already Denied reason \"" + reason + "\". Restart App to clear.");
            return false;
        }
    }
    const auto refuse = [&reasons] {
        std::lock_guard dl(denied_mutex);
        denied().insert(reasons.begin(), reasons.end());
    };
    if (!ask_user(reasons)) {
        frame::w("User has Denied (APP prompt) Elevation to \"" + joined(reasons) + "\"");
        refuse();
        return false;
    }
    try {
        frame::i("store_state");
        // The command must be on disk before the relaunch, because the new process reads it from
        // there.
        store_state();
        frame::i("store_sync");
        store()->sync();
        frame::i("doing rerun");
        // Has no normal return. If this process is still running afterwards, it throws, and the
        // handler records the refusal and removes the saved command.
        ui_rerun(true);
    } catch (const std::exception& ex) {
        frame::w("User has Denied (OS prompt) Elevation to \"" + joined(reasons) + "\" (err: " + ex.what() +
                 ")");
        refuse();
        clean_state();
    }
    return false;
}

void Elevator::store_state() {
    throw frame::KolvraneError("not implemented");
}

void Elevator::restore_state() {
    throw frame::KolvraneError("not implemented");
}

void Elevator::clean_state() {
    auto s = store();
    s->set(m_state_key, nullptr);
    s->set(m_state_key + ".mac", nullptr);
    app::resume_seal().wrote(m_state_key, nullptr);
    s->sync();
}

std::optional<Elevator::Json> Elevator::read_resume_command(bool take) {
    const Json command = store()->get(m_state_key, nullptr);
    if (command.is_null())
        return std::nullopt;
    // An elevated instance acts only on what the instance that relaunched it wrote.
    if (calls().has_admin() && !app::resume_seal().verify(store(), m_state_key, command)) {
        frame::w("Dropped the resume command under \"" + m_state_key +
                 "\": it was not written by the relaunch that started this instance");
        clean_state();
        return std::nullopt;
    }
    if (const auto problem = resume_command_problem(m_state_key, command)) {
        frame::w("Dropped the resume command under \"" + m_state_key + "\" (" + *problem +
                 "): " + command.dump(-1, ' ', true, Json::error_handler_t::replace).substr(0, 300));
        clean_state();
        return std::nullopt;
    }
    if (take)
        clean_state();
    return command;
}

QString Elevator::question_text(const std::vector<std::string>& reasons) {
    QStringList lines;
    // The lines are joined with HTML breaks, so a reason must be escaped to appear literally.
    for (const auto& reason : reasons)
        lines << "- " + QString::fromStdString(reason).toHtmlEscaped();
    return "Kolvrane Launcher needs administrator privileges to perform the following actions on your "
           "computer:<br><br>" +
           lines.join("<br>") + "<br><br>Allow administrator privileges ?";
}

kit::MessageDialog* Elevator::make_question(const std::vector<std::string>& reasons, QWidget* parent) {
    auto* dialog = new kit::MessageDialog("Question", question_text(reasons), parent);
    dialog->setObjectName("elevation_question");
    dialog->header()->hide();
    dialog->escape_closes = true;
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->ok_btn()->setText("Yes");
    dialog->cancel_btn()->setText("No");
    dialog->cancel_btn()->show();
    return dialog;
}

bool Elevator::ask_user(const std::vector<std::string>& reasons) {
    // An answer supplied ahead replaces the dialog altogether.
    if (const auto pre = kit::Answers::instance().next_answer()) {
        frame::i("Elevation question answered ahead:", *pre ? "Yes" : "No");
        return *pre;
    }
    // -1 open, 0 No, 1 Yes. Closing without an answer (Esc) is No, so no caller waits for ever.
    auto answer = std::make_shared<std::atomic<int>>(-1);
    auto shown = std::make_shared<QPointer<kit::MessageDialog>>();
    // Everything is captured by value, because a queued task may run after ask_user() has given up
    // and returned.
    auto show = [answer, reasons, shown] {
        QWidget* parent = calls().question_parent ? calls().question_parent() : nullptr;
        kit::MessageDialog* dialog = make_question(reasons, parent);
        *shown = dialog;
        const auto answered = [answer, dialog](int value) {
            int open = -1;
            // Changes the answer only while it is still -1, so the first one stands. After Yes
            // sets 1, the handler for the destroyed dialog tries to put 0 and fails.
            answer->compare_exchange_strong(open, value);
            dialog->hide();
            dialog->deleteLater();
        };
        QObject::connect(dialog->ok_btn(), &QPushButton::clicked, dialog, [answered] { answered(1); });
        QObject::connect(dialog->cancel_btn(), &QPushButton::clicked, dialog, [answered] { answered(0); });
        QObject::connect(dialog, &QObject::destroyed, [answer] {
            int open = -1;
            answer->compare_exchange_strong(open, 0);
        });
        dialog->show();
        dialog->setFixedWidth(dialog->sizeHint().width() + 30);
    };
    // Queuing would also work only once events are handled, so the UI thread shows it at once and
    // keeps it alive in the loop below.
    if (toolkit::ui_thread().on_ui_thread())
        show();
    else
        toolkit::ui_thread().enqueue_task(show);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(calls().answer_timeout);
    while (answer->load() < 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            int open = -1;
            // If this fails, the user answered at the last moment: that answer counts, and the
            // dialog is already being removed.
            if (answer->compare_exchange_strong(open, 0)) {
                frame::w("The elevation question was not answered in time: taken as No");
                toolkit::ui_thread().enqueue_task([shown] {
                    if (*shown) {
                        (*shown)->hide();
                        (*shown)->deleteLater();
                    }
                });
            }
            break;
        }
        wait_a_moment(calls().poll_interval);
    }
    return answer->load() == 1;
}

void Elevator::ui_rerun(bool as_admin) {
    struct Report {
        std::mutex mutex;
        std::exception_ptr error;
        std::atomic<bool> done{false};
    };
    auto report = std::make_shared<Report>();
    std::thread worker([report, as_admin] {
        std::exception_ptr error;
        try {
            calls().relaunch(as_admin);
            // A relaunch that returns at all did not replace this process, so it counts as
            // canceled.
            error = std::make_exception_ptr(frame::KolvraneError("Canceled"));
        } catch (...) {
            // Catches everything, as an exception leaving the thread would end the program. The
            // caller gets it rethrown.
            error = std::current_exception();
        }
        std::lock_guard lock(report->mutex);
        report->error = error;
        report->done = true;
    });
    // Waiting this way instead of joining at once keeps the window drawing while the system's
    // prompt is open.
    while (!report->done)
        wait_a_moment(calls().poll_interval);
    worker.join(); // it has reported and only returns
    std::lock_guard lock(report->mutex);
    std::rethrow_exception(report->error);
}

} // namespace launcher
