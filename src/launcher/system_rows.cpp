/*
 * Builds four rows of the launcher window, each pairing widgets with a component whose installed
 * version decides what the row shows and enables. Constructors create the widgets, call refresh(),
 * and in the three elevating rows then call restore_state(), which may carry on an uninstall begun
 * before a relaunch. An uninstall puts its command in _state_cmd before asking for admin rights,
 * and store_state() writes that command. The Thunderbolt and USB rows uninstall on a detached
 * thread and come back to the UI thread through a queued task guarded by a QPointer; the effects
 * row uninstalls within the call.
 */
#include "launcher/system_rows.h"

#include "app/resume_seal.h"
#include "control/component_registry.h"
#include "control/driver_tb.h"
#include "control/effects.h"
#include "control/system_seams.h"
#include "dev/device_catalog.h"
#include "frame/errors.h"
#include "frame/log.h"
#include "frame/threads.h"
#include "launcher/kit/console_dialog.h"
#include "launcher/resume_commands.h"
#include "launcher/server_monitor.h"
#include "toolkit/ui_thread.h"

#include <QPointer>

#include <chrono>
#include <thread>

namespace launcher {

namespace {

// Gives null when the update interface is something other than a console dialog, so callers test
// the result before they start, stop or show it.
kit::ConsoleDialog* console_of(sw_bundle::DriskUpdateI* ui) {
    return dynamic_cast<kit::ConsoleDialog*>(ui);
}

QLabel* status_label(QWidget* parent) {
    auto* label = new kit::Label(parent);
    label->setObjectName("status_lbl");
    return label;
}

// What the component reports as installed; the zero version without one or when it cannot tell.
toolkit::version installed_version(sw_bundle::SwControl* component) {
    // A null component falls through to the same zero version as a throwing one, so callers need a
    // single test for both cases.
    try {
        if (component)
            return component->version_installed();
    } catch (const std::exception& ex) {
        frame::w("Installed version unknown:", ex.what());
    }
    return toolkit::version("0");
}

// Runs `work` on a thread of its own; the row is only touched again through the UI thread.
void in_thread(const char* name, std::function<void()> work) {
    // Detached, so nothing joins the thread or waits for it: whatever the work uses must be
    // captured by value or kept alive by a shared pointer, because the row may be gone before it
    // ends.
    frame::start_thread(name, std::move(work)).detach();
}

} // namespace

// ---- ServerRow --------------------------------------------------------------------------

ServerRow::ServerRow(ServerMonitor& monitor, sw_bundle::DriskUpdateI* ui, QWidget* parent)
    : BundleRow("managerserver", nullptr, ui, parent), m_monitor(monitor) {
    status_lbl = status_label(panel());
    restart_btn = new kit::Button("restart", panel());
    restart_btn->setObjectName("restart_btn");
    remote_check = new kit::CheckBox("accept remote connections", panel());
    remote_check->setObjectName("remote_check");
    left()->addWidget(status_lbl);
    // The three stretches share the spare height 215:100:100, so of 415 spare pixels 215 go above
    // the restart button, 100 below it and 100 under the check box.
    left()->addStretch(215);
    left()->addWidget(restart_btn, 0, Qt::AlignHCenter);
    left()->addStretch(100);
    left()->addWidget(remote_check);
    left()->addStretch(100);
    // The monitor's callbacks only queue a task, so refresh() touches the widgets on the UI thread
    // whichever thread raised the signal. The QPointer turns null when the row is destroyed, which
    // makes a task still waiting in the queue do nothing.
    QPointer<ServerRow> self(this);
    auto later = [self] {
        toolkit::ui_thread().enqueue_task([self] {
            if (self)
                self->refresh();
        });
    };
    // The three ids are kept because the destructor needs them to take these callbacks off the
    // monitor, which the row only refers to and does not own.
    m_found_id = m_monitor.server_found.connect(later);
    m_lost_id = m_monitor.server_lost.connect(later);
    m_remote_id = m_monitor.remote_state_changed().connect(later);
    connect(restart_btn, &QPushButton::clicked, this, [this] {
        m_monitor.restart();
        refresh();
    });
    // The admin service is asked on a worker: a slow or silent one never holds the window.
    connect(remote_check, &QCheckBox::clicked, this,
            [this](bool on) { m_monitor.set_accept_remote_connections(on); });
    refresh();
}

ServerRow::~ServerRow() {
    // Each disconnect has a try of its own, so a failure on one list does not leave the others
    // connected, and no exception leaves the destructor, which would end the process.
    for (auto [list, id] :
         {std::pair{&m_monitor.server_found, m_found_id}, std::pair{&m_monitor.server_lost, m_lost_id},
          std::pair{&m_monitor.remote_state_changed(), m_remote_id}})
        try {
            list->disconnect(id);
        } catch (const std::exception&) {
        }
}

void ServerRow::refresh() {
    BundleRow::refresh();
    const toolkit::version installed = m_monitor.version_installed();
    const toolkit::version running = m_monitor.version_running();
    // The running version wins over the installed one. With 1.2 installed and nothing running the
    // label reads "1.2 Stopped"; with both zero it reads "Not Installed" with no number in front.
    const toolkit::version current = running ? running : installed;
    frame::e("VI ", installed.to_string());
    frame::e("VR ", running.to_string());
    QString status = "Running";
    if (!current)
        status = "Not Installed";
    else if (!running)
        status = "Stopped";
    status_lbl->setText(current ? QString::fromStdString(current.to_string()) + " " + status : status);
    restart_btn->setEnabled(bool(running));
    // The last known answer; a fresh one comes from a worker when it differs.
    const std::optional<bool> accept = m_monitor.accept_remote_connections();
    remote_check->setEnabled(accept.has_value());
    // An unknown answer shows as unticked and disabled. setChecked() does not emit clicked, so
    // showing the state here does not send it back to the monitor as a new setting.
    remote_check->setChecked(accept.value_or(false));
    m_monitor.refresh_accept_remote_connections();
}

// ---- DriverTbRow ------------------------------------------------------------------------

DriverTbRow::DriverTbRow(sw_bundle::DriskUpdateI* ui, QWidget* parent,
                         std::shared_ptr<sw_bundle::SwControl> component)
    : BundleRow("driver_tb", nullptr, ui, parent), Elevator(kDriverTbRowKey),
      m_component(std::move(component)) {
    // A component handed in by the caller is used as it is. If building the default one throws,
    // m_component stays null: refresh() then shows "Not Installed" and uninstall() returns early.
    if (!m_component)
        try {
            m_component = std::make_shared<control::DriverTb>();
        } catch (const std::exception& ex) {
            frame::w("No Thunderbolt driver on this system:", ex.what());
        }
    status_lbl = status_label(panel());
    uninstall_btn = new kit::Button("Uninstall", panel());
    uninstall_btn->setObjectName("uninstall_btn");
    left()->addWidget(status_lbl);
    left()->addStretch(3);
    left()->addWidget(uninstall_btn, 0, Qt::AlignHCenter);
    left()->addStretch(5);
    connect(uninstall_btn, &QPushButton::clicked, this, [this] { uninstall(); });
    // A virtual call inside a constructor runs this class's own refresh(). It comes before
    // restore_state() because that may start an uninstall straight away, which should find the row
    // already filled.
    refresh();
    restore_state();
}

void DriverTbRow::refresh() {
    BundleRow::refresh();
    const toolkit::version installed = installed_version(m_component.get());
    status_lbl->setText(installed ? QString::fromStdString(installed.to_string()) : "Not Installed");
    uninstall_btn->setEnabled(bool(installed));
}

void DriverTbRow::on_version_selected(const QString& text) {
    BundleRow::on_version_selected(text);
    // Uninstalling acts on what is installed, so the button is on only while the combo shows that
    // same version: with 1.2 installed, picking 1.1 turns it off.
    if (bundle && version_selected)
        uninstall_btn->setEnabled(bool(version_installed) && *version_selected == version_installed);
}

void DriverTbRow::uninstall() {
    // Set before assure_admin(), because store_state() writes whatever _state_cmd holds and an
    // accepted request can end this process in favour of a relaunched one.
    _state_cmd = "uninstall";
    if (!m_component || !assure_admin("Uninstall Thunderbolt Driver"))
        return;
    auto* console = console_of(upd_ui);
    if (console)
        console->start();
    // The worker holds its own reference to the component, so the uninstall can finish after the
    // row is gone. The two dialog pointers are plain ones and have to outlive the run.
    QPointer<DriverTbRow> self(this);
    auto component = m_component;
    auto* ui = upd_ui;
    in_thread("TB_Uninstall", [self, component, ui, console] {
        ui->show_info(" <b>Uninstalling TB Driver</b> ");
        // Stays false when uninstall() throws, so an exception ends in the same "FAILED" line as a
        // plain refusal, with its details in the log.
        bool ok = false;
        try {
            ok = component->uninstall(*ui);
        } catch (const std::exception& ex) {
            frame::e(frame::describe_exception(ex));
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
        ui->show_info(std::string(" <b>") + (ok ? "SUCCESS" : "FAILED") + "</b>");
        if (console)
            console->stop();
        // The pointer is tested inside the task, on the thread that owns the row, so the row
        // cannot disappear between the test and the refresh.
        toolkit::ui_thread().enqueue_task([self] {
            if (self)
                self->refresh();
        });
    });
}

void DriverTbRow::store_state() {
    // The store and the resume seal get the same key and the same value; a change to one call has
    // to be made in the other as well.
    store()->set(state_key(), _state_cmd);
    app::resume_seal().wrote(state_key(), _state_cmd);
}

void DriverTbRow::restore_state() {
    const auto command = read_resume_command();
    if (!command)
        return;
    // Goes through uninstall() again, so the component and the admin rights are checked anew in
    // the relaunched process.
    if (*command == "uninstall")
        uninstall();
    else
        frame::e("Unknown command", command->dump());
}

// ---- DriversUSBRow ----------------------------------------------------------------------

DriversUSBRow::DriversUSBRow(sw_bundle::DriskUpdateI* ui, QWidget* parent)
    : kit::Row("driver_usb", nullptr, parent), Elevator(kDriverUsbKey), m_ui(ui) {
    uninstall_btn = new kit::Button("Uninstall", panel());
    uninstall_btn->setObjectName("uninstall_btn");
    left()->addStretch(1);
    left()->addWidget(uninstall_btn, 0, Qt::AlignHCenter);
    left()->addStretch(1);
    auto* label = new kit::Label("Driver", panel());
    drivers_combo = new kit::ComboBox(panel());
    drivers_combo->setObjectName("drivers_combo");
    right()->addStretch(3);
    right()->addWidget(label);
    auto* line = new kit::HBoxLayout();
    line->addWidget(drivers_combo, 1);
    line->addSpacing(30);
    right()->addLayout(line);
    right()->addStretch(5);
    connect(uninstall_btn, &QPushButton::clicked, this, [this] { uninstall(); });
    // Has to run before restore_state(), which looks for the stored device among the entries that
    // refresh() collects.
    refresh();
    restore_state();
}

void DriversUSBRow::refresh() {
    // A true result means the call was passed on to the UI thread and will run there, so this one
    // must not go on to touch the combo.
    if (toolkit::ui_thread().reroute(this, [this] { refresh(); }))
        return;
    // Combo items and m_entries are cleared together and grow in step below, one item per entry,
    // because uninstall() uses the combo's index directly as the index into m_entries.
    drivers_combo->clear();
    m_entries.clear();
    const auto os = control::seams()->os;
    // A system without USB driver components has nothing to list; asking for each device would
    // only build (and throw) an error per device.
    const auto make = control::find_component_class(control::class_name_of_type("driver_usb"), os);
    // Stands in for the device catalogue when no component class was found, so the loop runs zero
    // times and the empty make is not called.
    static const dev::SlugNames none;
    for (const auto& [slug, name] : make ? dev::devices() : none) {
        try {
            // A device whose component cannot be built throws and is skipped alone; one that
            // reports the zero version is skipped too. The others are still listed.
            std::shared_ptr<sw_bundle::SwControl> component = make(slug);
            const toolkit::version v = component->version_installed();
            if (!v)
                continue;
            drivers_combo->addItem(
                QString("%1  (%2)").arg(QString::fromStdString(name), QString::fromStdString(v.to_string())));
            m_entries.push_back({slug, name, component});
        } catch (const std::exception&) {
            // No USB driver component on this system, or none for this device.
        }
    }
    setVisible(!m_entries.empty());
}

void DriversUSBRow::uninstall() {
    // An empty combo reports -1, so the lower bound covers "nothing to uninstall" and the upper
    // one keeps the index inside m_entries.
    const int index = drivers_combo->currentIndex();
    if (index < 0 || index >= static_cast<int>(m_entries.size()))
        return;
    // A copy rather than a reference, so the entry stays valid if refresh() rebuilds m_entries in
    // the meantime.
    const Entry entry = m_entries[static_cast<std::size_t>(index)];
    // restore_state() reads the slug back from position 1 of this array, so the order of the two
    // elements matters.
    _state_cmd = nlohmann::ordered_json::array({"uninstall", entry.slug});
    if (!assure_admin("Uninstall USB Driver"))
        return;
    uninstall_entry(entry);
}

void DriversUSBRow::uninstall_entry(const Entry& entry) {
    QPointer<DriversUSBRow> self(this);
    auto* ui = m_ui;
    in_thread("USB_Uninstall", [self, entry, ui] {
        ui->update_started();
        ui->show_info(" Uninstalling <b>" + entry.name + "</b> USB Driver");
        bool ok = false;
        // Only restore_state() passes an entry without a component, for a stored device that is no
        // longer listed. The run then ends as "FAILED", but still closes with update_complete().
        if (!entry.component) {
            ui->show_info("Driver seems not installed now");
        } else {
            try {
                ok = entry.component->uninstall(*ui);
            } catch (const std::exception& ex) {
                ui->show_info(ex.what());
            }
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
        ui->show_info(std::string(" <b>") + (ok ? "SUCCESS" : "FAILED") + "</b> ");
        ui->update_complete();
        toolkit::ui_thread().enqueue_task([self] {
            if (!self)
                return;
            // The list is rebuilt before the signal goes out, so directly connected receivers find
            // the row already up to date.
            self->refresh();
            emit self->uninstalled();
        });
    });
}

void DriversUSBRow::store_state() {
    store()->set(state_key(), _state_cmd);
    app::resume_seal().wrote(state_key(), _state_cmd);
}

void DriversUSBRow::restore_state() {
    const auto command = read_resume_command();
    if (!command)
        return;
    // The device the user picked before the relaunch, not the first one listed.
    const std::string slug = (*command)[1].get<std::string>();
    for (const auto& entry : m_entries)
        if (entry.slug == slug) {
            uninstall_entry(entry);
            return;
        }
    // Not among the installed drivers any more: the slug serves as the name too, and the null
    // component makes uninstall_entry() say so.
    uninstall_entry({slug, slug, nullptr});
}

// ---- EffectsRow -------------------------------------------------------------------------

EffectsRow::EffectsRow(const std::string& bundle_slug, const std::string& package_slug,
                       sw_bundle::DriskUpdateI* ui, QWidget* parent)
    : BundleRow(bundle_slug, nullptr, ui, parent), Elevator(kEffectsRowKey) {
    // The package slug picks the component while the bundle slug names the row. When this throws
    // the row still appears, with its uninstall button off.
    try {
        m_component = std::make_shared<control::Effects>(package_slug);
    } catch (const std::exception& ex) {
        frame::w("No effects component", package_slug + ":", ex.what());
    }
    uninstall_btn = new kit::Button("Uninstall", panel());
    uninstall_btn->setObjectName("uninstall_btn");
    left()->addStretch(1);
    left()->addWidget(uninstall_btn, 0, Qt::AlignHCenter);
    left()->addStretch(1);
    connect(uninstall_btn, &QPushButton::clicked, this, [this] { uninstall(); });
    refresh();
    restore_state();
}

void EffectsRow::refresh() {
    BundleRow::refresh();
    const toolkit::version installed = installed_version(m_component.get());
    uninstall_btn->setEnabled(bool(installed));
    image()->setToolTip(installed ? "Installed: " + QString::fromStdString(installed.to_string())
                                  : "Not Installed");
}

void EffectsRow::on_version_selected(const QString& text) {
    BundleRow::on_version_selected(text);
    if (bundle && version_selected)
        uninstall_btn->setEnabled(bool(version_installed) && *version_selected == version_installed);
}

void EffectsRow::uninstall() {
    // The row's slug goes into the command because the effects rows share one key, and
    // restore_state() compares it to find the row that was meant.
    _state_cmd = nlohmann::ordered_json::array({"uninstall", slug()});
    if (!m_component || !assure_admin("Uninstall Effects"))
        return;
    if (auto* console = console_of(upd_ui))
        console->show();
    // Runs to its end inside this call, not on a worker, so refresh() can follow directly; a
    // failure is logged and the row is refreshed all the same.
    try {
        m_component->uninstall(*upd_ui);
    } catch (const std::exception& ex) {
        frame::e(frame::describe_exception(ex));
    }
    refresh();
}

void EffectsRow::store_state() {
    store()->set(state_key(), _state_cmd);
    app::resume_seal().wrote(state_key(), _state_cmd);
}

void EffectsRow::restore_state() {
    // Every effects row reads the same key: only the row the command names takes it.
    const auto command = read_resume_command(false);
    if (!command || (*command)[1] != slug())
        return;
    // Reached only by the row whose slug matched, so the other rows leave the shared command for
    // the one it names.
    clean_state();
    uninstall();
}

} // namespace launcher
