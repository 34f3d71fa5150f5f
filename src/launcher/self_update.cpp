// The Launcher's own update: a newer version is offered, downloaded on request and installed at
// the next start, which then shows its change list.
#include "frame/errors.h"
#include "frame/log.h"
#include "launcher/forwarding_ui.h"
#include "launcher/kit/message_dialogs.h"
#include "launcher/main_dialog.h"
#include "toolkit/defer.h"
#include "toolkit/ui_thread.h"

#include <QPointer>

#include <memory>

namespace launcher {

namespace {

const char* const kLauncherSlug = "kolvranelauncher";
const char* const kAnswerChannel = "_lui_defer";

// Both values go in through one arg() call, so a "%1" inside the change list stays text and is not
// replaced in turn.
QString offer_text(const std::string& version, const std::string& changes) {
    return QString("<center><br>New Kolvrane Launcher version %1 is available<br>Download or Skip?<br><br>"
                   "<p>Changes: <br>%2<br></p></center>")
        .arg(QString::fromStdString(version), QString::fromStdString(changes));
}

QString downloaded_text(const std::string& version) {
    return QString("<center><br>Version %1 was downloaded<br>and will be installed at next startup. <br><br></center>")
        .arg(QString::fromStdString(version));
}

// UI thread: the question; its buttons put false (download) or true (skip) into `channel`.
// Closed any other way, or deleted with the window, it answers skip, so the worker never
// waits for an answer that cannot come.
void show_offer(MainDialog& window, const QString& text, std::shared_ptr<toolkit::DeferQueue> channel) {
    auto* dialog = new kit::GenericTextDialog("New Launcher", text, &window,
                                              {{"Download", "ok_btn"}, {"Skip", "cancel_btn"}});
    dialog->setObjectName("new_launcher_dialog");
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Shared by all copies of `answer`, so only the first signal puts a value into the channel: a
    // click on Skip, then finished, then destroyed gives a single true.
    auto answered = std::make_shared<bool>(false);
    auto answer = [channel, answered](bool skip) {
        if (*answered)
            return;
        *answered = true;
        channel->put(std::any(skip));
    };
    QObject::connect(dialog->button("ok_btn"), &QPushButton::clicked, dialog, [answer] { answer(false); });
    QObject::connect(dialog->button("cancel_btn"), &QPushButton::clicked, dialog, [answer] { answer(true); });
    // Queued: a button's own answer comes first, since the buttons close the dialog too.
    QObject::connect(dialog, &QDialog::finished, dialog, [answer] { answer(true); }, Qt::QueuedConnection);
    // Covers deletion without a finished signal, and a queued finished call that is dropped
    // because the dialog went first. The lambda holds shared pointers only and does not touch the
    // dialog.
    QObject::connect(dialog, &QObject::destroyed, [answer] { answer(true); });
    window.show_dialogue(dialog);
}

} // namespace

// Blocks until the offer is answered and the download has ended, so it must not run on the UI
// thread; work on the window is queued there. The steps are: see whether the version is worth
// offering, ask, download, then store the change list and propose a relaunch.
void MainDialog::_handle_launcher_bundle(const sw_bundle::BundleOfVersions& offered_bundle) {
    // Copied up front, so that the waiting loop needs no member of a window that may be gone by
    // then.
    const auto gone = _window_gone;
    const double poll = update_helpers.answer_poll;
    QPointer<MainDialog> self(this);
    // The component pointer below is taken from this copy, which has to live until the method
    // ends.
    sw_bundle::BundleOfVersions bundle = offered_bundle.copy();
    sw_bundle::SwControl* component = nullptr;
    try {
        component = bundle.get_latest_bc_version().get_component(kLauncherSlug);
    } catch (const std::exception& ex) {
        frame::e(frame::describe_exception(ex));
        return;
    }
    if (!component) {
        frame::w("The Launcher bundle holds no Launcher");
        return;
    }
    const toolkit::version offered = component->version;
    {
        std::lock_guard lock(_launcher_update_lock);
        // Holds back the exact version only: after 2.1 was skipped, 2.2 is still offered.
        if (_launcher_skip_version && *_launcher_skip_version == offered) {
            frame::i("Launcher", offered.str(), "was skipped in this run");
            return;
        }
    }
    toolkit::version running, downloaded;
    std::shared_ptr<toolkit::DeferQueue> channel;
    try {
        running = component->version_installed();
        downloaded = component->version_downloaded();
        channel = toolkit::get_defer_channel(kAnswerChannel);
    } catch (const std::exception& ex) {
        frame::e(frame::describe_exception(ex));
        return;
    }
    // With 2.0 running, an offer of 2.1 leads to the question unless 2.1 is already downloaded; an
    // offer of 2.0 or 1.9 is just logged.
    if (!(offered > running) || offered == downloaded) {
        frame::i("Launcher", offered.str(), "offered; running", running.str(), "downloaded", downloaded.str());
        return;
    }

    // An answer left over from an earlier question must not stand for this one.
    while (channel->get(false)) {
    }
    const QString text = offer_text(offered.str(), component->changes.value_or(""));
    toolkit::ui_thread().enqueue_task([self, text, channel] {
        // With no window left to ask in, skip is answered here so that the worker's wait ends.
        if (!self || self->closing) {
            channel->put(std::any(true));
            return;
        }
        show_offer(*self, text, channel);
    });
    std::optional<bool> skip;
    while (!skip) {
        if (gone->load()) {
            frame::i("The window closed before the Launcher offer was answered");
            return;
        }
        try {
            // Each wait is limited to `poll`, so that the loop gets back to the check of `gone`.
            // After an exception the wait goes on.
            skip = channel->get_as<bool>(true, poll);
        } catch (const std::exception& ex) {
            frame::e(frame::describe_exception(ex));
        }
    }
    if (*skip) {
        frame::i("Launcher", offered.str(), "skipped");
        toolkit::ui_thread().enqueue_task([self, offered] {
            if (!self)
                return;
            // The same lock as in the check at the top, which reads the skipped version on the
            // worker.
            std::lock_guard lock(self->_launcher_update_lock);
            self->_launcher_skip_version = offered;
        });
        return;
    }

    frame::i("Downloading Launcher", offered.str());
    ForwardingUI<MainDialog> footer(this, gone);
    bool ok = false;
    try {
        ok = component->download(footer);
    } catch (const std::exception& ex) {
        frame::e(frame::describe_exception(ex));
    }
    if (!ok) {
        // The download's own label on the footer says what went wrong.
        frame::w("The Launcher download failed:", offered.str());
        return;
    }
    const toolkit::version got = component->version_downloaded();
    try {
        bundle.save_changelist(got);
    } catch (const std::exception& ex) {
        frame::e(frame::describe_exception(ex));
    }
    const std::string changes = bundle.changelist;
    toolkit::ui_thread().enqueue_task([self, changes, got] {
        if (!self)
            return;
        // A name and a text, the form resume_command_problem accepts for "changes". It is stored
        // before the message opens, so it is in place whichever button is chosen.
        self->_state_cmd = Json::array({"changes", changes});
        try {
            self->store_state();
            Elevator::store()->sync();
        } catch (const std::exception& ex) {
            frame::e(frame::describe_exception(ex));
        }
        self->reset_progress();
        kit::MessageOptions options;
        options.ok_text = "Now";
        options.cancel_text = "Later";
        options.changelog = QString::fromStdString(changes);
        // Runs on a later click, so the window is checked once more. "Later" gets no handler here.
        options.on_ok = [self] {
            if (!self)
                return;
            try {
                self->ui_rerun(true);
            } catch (const std::exception& ex) {
                frame::w("The Launcher was not relaunched:", ex.what());
            }
        };
        self->show_message("c", downloaded_text(got.str()), options);
    });
}

} // namespace launcher
