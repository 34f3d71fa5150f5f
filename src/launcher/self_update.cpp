// The Launcher's own update: a newer version is offered, downloaded on request and installed at
// the next start, which then shows its change list.
#include "frame/errors.h"
#include "frame/log.h"
#include "launcher/forwarding_ui.h"
#include "launcher/kit/message_dialogs.h"
#include "launcher/main_dialog.h"
#include "toolkit/ui_thread.h"
#include "toolkit/worker.h"

#include <QPointer>

#include <memory>

namespace launcher {

namespace {

const char* const kLauncherSlug = "kolvranelauncher";

// Both values go into one arg() call, which fills the places in a single pass: a "%1" inside the
// change list stays as it is and is not replaced by the version.
QString offer_text(const std::string& version, const std::string& changes) {
    return QString("<center><br>New Kolvrane Launcher version %1 is available<br>Download or Skip?<br><br>"
                   "<p>Changes: <br>%2<br></p></center>")
        .arg(QString::fromStdString(version), QString::fromStdString(changes));
}

QString downloaded_text(const std::string& version) {
    return QString("<center><br>Version %1 was downloaded<br>and will be installed at next startup. "
                   "<br><br></center>")
        .arg(QString::fromStdString(version));
}

// UI thread: the question; `answer` gets false (download) or true (skip), once. Closed any other
// way, or deleted with the window, it answers skip.
void show_offer(MainDialog& window, const QString& text, std::function<void(bool skip)> on_answer) {
    auto* dialog = new kit::GenericTextDialog("New Launcher", text, &window,
                                              {{"Download", "ok_btn"}, {"Skip", "cancel_btn"}});
    dialog->setObjectName("new_launcher_dialog");
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Shared by the copies of `answer` in the four connections, so the first signal wins. A click
    // on Download sets it, and the finished and destroyed signals that follow find it set and
    // return.
    auto answered = std::make_shared<bool>(false);
    auto answer = [on_answer, answered](bool skip) {
        if (*answered)
            return;
        *answered = true;
        on_answer(skip);
    };
    QObject::connect(dialog->button("ok_btn"), &QPushButton::clicked, dialog, [answer] { answer(false); });
    QObject::connect(dialog->button("cancel_btn"), &QPushButton::clicked, dialog, [answer] { answer(true); });
    // Queued: a button's own answer comes first, since the buttons close the dialog too.
    QObject::connect(
        dialog, &QDialog::finished, dialog, [answer] { answer(true); }, Qt::QueuedConnection);
    // A queued finished call is dropped when the dialog is deleted first. This connection has no
    // receiver object and runs directly, so the deletion itself still gives an answer.
    QObject::connect(dialog, &QObject::destroyed, [answer] { answer(true); });
    window.show_dialogue(dialog);
}

} // namespace

void MainDialog::_handle_launcher_bundle(const sw_bundle::BundleOfVersions& offered_bundle) {
    // A copy in shared ownership, because the offer and the download worker use the bundle after
    // this call has returned.
    auto bundle = std::make_shared<sw_bundle::BundleOfVersions>(offered_bundle.copy());
    sw_bundle::SwControl* component = nullptr;
    try {
        component = bundle->get_latest_bc_version().get_component(kLauncherSlug);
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
        // Tests for equality, not order: once 2.2 was skipped, 2.2 is passed over but 2.3 is still
        // offered.
        if (_launcher_skip_version && *_launcher_skip_version == offered) {
            frame::i("Launcher", offered.str(), "was skipped in this run");
            return;
        }
    }
    toolkit::version running, downloaded;
    try {
        running = component->version_installed();
        downloaded = component->version_downloaded();
    } catch (const std::exception& ex) {
        frame::e(frame::describe_exception(ex));
        return;
    }
    // With 2.1 running and 2.2 downloaded, an offer of 2.2 stops here because it is already
    // waiting for the next start, and 2.1 stops because it is not newer; 2.3 goes on to the
    // question.
    if (!(offered > running) || offered == downloaded) {
        frame::i("Launcher", offered.str(), "offered; running", running.str(), "downloaded",
                 downloaded.str());
        return;
    }
    // From here the flow goes on on the UI thread, which ends it.
    m_self_update_continues = true;
    const QString text = offer_text(offered.str(), component->changes.value_or(""));
    QPointer<MainDialog> self(this);
    // The window may be deleted or start closing before this task runs. A closing window still has
    // to end the update, so that the running flag is cleared; a deleted one has no flag left to
    // clear.
    toolkit::ui_thread().enqueue_task([self, text, bundle, offered] {
        if (!self)
            return;
        if (self->closing) {
            self->end_self_update();
            return;
        }
        show_offer(*self, text, [self, bundle, offered](bool skip) {
            if (self)
                self->on_launcher_offer_answered(bundle, offered, skip);
        });
    });
}

// A skip, a closing window and a finished or failed download all come through here. A new way out
// that forgets this call leaves _launcher_update_already_running set.
void MainDialog::end_self_update() {
    m_self_update_continues = false;
    std::lock_guard lock(_launcher_update_lock);
    _launcher_update_already_running = false;
}

void MainDialog::on_launcher_offer_answered(std::shared_ptr<sw_bundle::BundleOfVersions> bundle,
                                            const toolkit::version& offered, bool skip) {
    // An answer that arrives while the window is closing counts as a skip, so no download is
    // started then.
    if (skip || closing) {
        frame::i("Launcher", offered.str(), "skipped");
        {
            std::lock_guard lock(_launcher_update_lock);
            _launcher_skip_version = offered;
        }
        end_self_update();
        return;
    }
    frame::i("Downloading Launcher", offered.str());
    const auto gone = _window_gone;
    // The worker reports progress through this forwarder, which is also given the _window_gone
    // token, instead of capturing the window itself.
    auto footer = std::make_shared<ForwardingUI<MainDialog>>(this, gone);
    toolkit::run_then(
        "Self_Update",
        [bundle, footer]() -> std::optional<std::string> {
            sw_bundle::SwControl* component = bundle->get_latest_bc_version().get_component(kLauncherSlug);
            if (!component || !component->download(*footer)) {
                // The download's own label on the footer says what went wrong.
                frame::w("The Launcher download failed");
                return std::nullopt;
            }
            // Read back from the component after the download, so the change list and the message
            // go by the version it now reports and not by the one offered.
            const toolkit::version got = component->version_downloaded();
            try {
                // A change list that cannot be saved does not undo the download: the error is
                // logged and the version is still returned.
                bundle->save_changelist(got);
            } catch (const std::exception& ex) {
                frame::e(frame::describe_exception(ex));
            }
            return got.str();
        },
        this,
        [this, bundle](std::optional<std::string> got) {
            // Comes before the test of `got`, since a failed download ends the update too.
            end_self_update();
            if (got)
                on_launcher_downloaded(*got, bundle->changelist);
        });
}

void MainDialog::on_launcher_downloaded(const std::string& version, const std::string& changes) {
    // The form main_state_problem accepts: the name, then the change list as a text. It is stored
    // before the question is shown, so it is in place whether the restart comes now or later; if
    // storing fails, the error is logged and the question still appears.
    _state_cmd = Json::array({"changes", changes});
    try {
        store_state();
        Elevator::store()->sync();
    } catch (const std::exception& ex) {
        frame::e(frame::describe_exception(ex));
    }
    reset_progress();
    kit::MessageOptions options;
    options.ok_text = "Now";
    options.cancel_text = "Later";
    options.changelog = QString::fromStdString(changes);
    QPointer<MainDialog> self(this);
    options.on_ok = [self] {
        if (!self)
            return;
        // The restart may have to wait for a firmware update, so the window is tested again inside
        // the inner function.
        self->when_firmware_done("A firmware update is running. The Launcher restarts when it has finished.",
                                 [self] {
                                     if (!self)
                                         return;
                                     try {
                                         self->ui_rerun(true);
                                     } catch (const std::exception& ex) {
                                         frame::w("The Launcher was not relaunched:", ex.what());
                                     }
                                 });
    };
    show_message("c", downloaded_text(version), options);
}

} // namespace launcher
