/*
 * Drives the row of one device: its stored name and autorun choice, the launch button, the texts
 * on its firmware and control panel, and a diagnostics window. The constructor loads the record
 * and calls refresh(), which lets the base row rebuild the versions first and then derives the
 * button, its tip and the texts from the result. The launch button starts the panel or, if none is
 * installed, begins its installation; set_launch_enabled() records which. Slow calls such as
 * starting the panel run on their own threads, and packets from the device come back through the
 * UI thread's queue.
 */
#include "launcher/device_row.h"

#include "control/component_registry.h"
#include "control/effects.h"
#include "control/panel.h"
#include "control/system_seams.h"
#include "dev/device_catalog.h"
#include "dev/remote_device.h"
#include "frame/errors.h"
#include "frame/log.h"
#include "frame/settings.h"
#include "frame/threads.h"
#include "launcher/main_dialog.h"
#include "launcher/update_entry.h"
#include "toolkit/ui_thread.h"

#include <QCursor>
#include <QEvent>
#include <QTimer>

namespace launcher {

using Json = nlohmann::ordered_json;

// Seconds the launch controls stay off after a start. The value is static, so a change applies to
// all rows.
double DeviceRow::launch_block_seconds = 5.0;

namespace {

// Runs while the base class is being constructed, where a slug is required, so a serial of no
// known type gives "unknown" instead of an exception.
std::string slug_of(const std::shared_ptr<dev::RemoteDevice>& device) {
    try {
        return dev::get_device_info(device->serial).slug;
    } catch (const std::exception&) {
        return "unknown";
    }
}

// The stored record with the defaults where a field is missing or of the wrong kind: the main
// store is a shared file, so anything may be in it.
Json checked_record(const Json& stored, const std::string& serial) {
    // Fields other than the two are kept as stored. For serial "A1", {"name": 5, "autorun": true}
    // becomes {"name": "A1", "autorun": true}, and anything that is not an object becomes the two
    // defaults.
    Json record = stored.is_object() ? stored : Json::object();
    if (!record.contains("name") || !record["name"].is_string())
        record["name"] = serial;
    if (!record.contains("autorun") || !record["autorun"].is_boolean())
        record["autorun"] = false;
    return record;
}

// A version that cannot be read is shown as 0, so one failing query does not empty the whole
// information text.
std::string version_text(const std::function<toolkit::version()>& get) {
    try {
        return get().to_string();
    } catch (const std::exception&) {
        return "0";
    }
}

QString right_aligned(const QString& text, int width) {
    return text.rightJustified(width, ' ');
}

} // namespace

DeviceRow::DeviceRow(std::shared_ptr<dev::RemoteDevice> device, frame::Storage storage,
                     sw_bundle::DriskUpdateI* ui, QWidget* parent, MainDialog* main)
    : UpdateButtonedBundleRow(slug_of(device), device, ui, parent, main), m_storage(std::move(storage)) {
    setObjectName("device_row_" + QString::fromStdString(device->serial));
    cp_ctl = std::make_shared<control::Panel>(device->serial);

    auto* device_lbl = new kit::Label("Device", panel());
    name_edit = new kit::LineEdit(panel());
    name_edit->setObjectName("name_edit");
    launch_btn = new kit::Button("Start Control Panel", panel());
    launch_btn->setObjectName("launch_btn");
    launch_btn->setEnabled(false);
    autorun_cb = new kit::CheckBox("Autorun Control Panel", panel());
    autorun_cb->setObjectName("autorun_check");
    left()->addWidget(device_lbl);
    left()->addWidget(name_edit);
    left()->addStretch(1);
    auto* launch_line = new kit::HBoxLayout();
    launch_line->addWidget(launch_btn);
    launch_line->addStretch(1);
    if (settingskit::truthy(settingskit::settings().get_or("MANUFACTURING", false))) {
        diag_btn = new kit::Button("DIAG", panel());
        diag_btn->setObjectName("diag_btn");
        launch_line->addStretch(1);
        launch_line->addWidget(diag_btn);
        connect(diag_btn, &QPushButton::clicked, this, [this] { diag_device(); });
    }
    left()->addLayout(launch_line);
    boot_mode_lbl = new kit::Label(QString(), panel());
    boot_mode_lbl->setObjectName("boot_mode_lbl");
    boot_mode_lbl->setTextFormat(Qt::PlainText);
    boot_mode_lbl->setWordWrap(true); // a long state must not widen the row past the window
    boot_mode_lbl->hide();
    left()->addWidget(boot_mode_lbl);
    state_lbl = new kit::Label(QString(), panel());
    state_lbl->setObjectName("state_lbl");
    state_lbl->setTextFormat(Qt::PlainText);
    state_lbl->setWordWrap(true);
    state_lbl->hide();
    left()->addWidget(state_lbl);
    left()->addStretch(1);
    auto* autorun_line = new kit::HBoxLayout();
    autorun_line->addWidget(autorun_cb);
    autorun_line->addStretch(1);
    left()->addLayout(autorun_line);
    left()->addStretch(1);

    // The version drop-down sits at the top of the right box.
    delete right()->takeAt(0); // the stretch above "Bundle Version"
    // The first removal moved the items up, so the version box is now at 0 and this stretch at 1.
    // Both indexes depend on the order in which the base classes fill the right box. takeAt()
    // hands the item over, hence the delete.
    delete right()->takeAt(1); // the stretch below the drop-down
    right()->addStretch(1);

    // A record is written only when the user changes something of the device: every serial a
    // flood of invented announcements names would otherwise stay in the shared store for good.
    const Json stored = m_storage->get(device->serial, nullptr);
    // A null record means nothing is stored, and nothing is written for it. A stored record that
    // had to be repaired is written back at once.
    serial_info = checked_record(stored, device->serial);
    if (!stored.is_null() && serial_info != stored)
        save_serial_info();
    // The stored values go into the widgets before the signals are connected, so loading them does
    // not save them again.
    name_edit->setText(QString::fromStdString(serial_info["name"].get<std::string>()));
    autorun_cb->setChecked(serial_info["autorun"].get<bool>());
    connect(name_edit, &QLineEdit::editingFinished, this, [this] {
        // A blank name falls back to the serial. Other texts are stored as typed, outer spaces
        // included.
        if (name_edit->text().trimmed().isEmpty())
            name_edit->setText(QString::fromStdString(this->device()->serial));
        set_serial_info("name", name_edit->text().toStdString());
    });
    connect(autorun_cb, &QCheckBox::toggled, this, [this](bool on) { set_serial_info("autorun", on); });
    connect(launch_btn, &QPushButton::clicked, this, [this] { on_launch_clicked(); });
    image()->installEventFilter(this);
    // Last, because it reads nearly all the widgets made above. Called from a constructor, it runs
    // this class's refresh(), not one of a derived class.
    refresh();
}

// The diagnostics window has no parent, so it would outlive the row. Its close() stops the device
// too.
DeviceRow::~DeviceRow() {
    if (diag)
        diag->close();
}

void DeviceRow::set_serial_info(const std::string& key, Json value) {
    serial_info[key] = std::move(value);
    save_serial_info();
}

// The record must have exactly two fields, the name equal to its key and autorun false. Under
// "A1", {"name": "A1", "autorun": false} is a default; a third field or another name makes it
// worth keeping.
bool DeviceRow::is_default_record(const std::string& key, const Json& record) {
    return record.is_object() && record.size() == 2 && record.value("name", Json()) == key &&
           record.value("autorun", Json()) == false;
}

// Returns how many were dropped. Nothing is lost by it, as checked_record() builds the same two
// values again for a serial without a record.
std::size_t DeviceRow::drop_default_records(frame::PersistentDict& store) {
    std::size_t dropped = 0;
    store.update([&](Json& map) {
        for (auto it = map.begin(); it != map.end();)
            if (is_default_record(it.key(), *it)) {
                // erase() returns the element after the erased one, so the iterator moves on by
                // itself only in the other branch.
                it = map.erase(it);
                ++dropped;
            } else {
                ++it;
            }
    });
    if (dropped > 0)
        frame::i("Device records holding nothing but their defaults dropped:", dropped);
    return dropped;
}

void DeviceRow::save_serial_info() {
    m_storage->set(device()->serial, serial_info);
    frame::PersistentStorageManager::instance().save_soon(m_storage);
}

// The base refresh has to run first: through on_version_selected() it sets the update button,
// whose state is read for the texts below.
void DeviceRow::refresh() {
    UpdateButtonedBundleRow::refresh();
    toolkit::version panel_version("0");
    // If the query throws, the version stays 0 and the panel counts as not installed.
    try {
        panel_version = cp_ctl->version_installed();
    } catch (const std::exception& ex) {
        frame::w("Control panel:", ex.what());
    }
    // Without an installed panel the button installs the offered one: with none offered (or not
    // yet known) it would do nothing, so it is off and says why.
    const QString no_panel =
        panel_version               ? QString()
        : downloading               ? QStringLiteral("Looking for a control panel for this device\u2026")
        : download_error && !bundle ? QStringLiteral("The online service did not answer; F5 asks again")
        : !panel_offered()          ? QStringLiteral("No control panel offered for this computer")
                                    : QString();
    // An empty no_panel means that a panel is installed or one is offered. The last argument tells
    // them apart: with none installed, a click installs instead of starting.
    if (device()->mode == "app" && no_panel.isEmpty())
        set_launch_enabled(true, std::nullopt, !panel_version);
    else
        set_launch_enabled(false);
    launch_btn->setToolTip(
        device()->mode != "app" ? QStringLiteral("The device is not running its application") : no_panel);
    // A device in its boot loader has no working firmware: the row says so and what happens.
    if (device()->mode == "boot") {
        // The first case that holds gives the text: work under way, then work planned, then what
        // the user can press, then why nothing can be done. With a repair running the row says so
        // even if an update thread is alive too. The order of the cases is therefore part of the
        // meaning.
        const std::string& serial = device()->serial;
        // "repairing" only while its firmware is written; before that the file is looked for.
        const QString text =
            main_dialog && main_dialog->repair_running(serial)
                ? QString::fromUtf8("Firmware incomplete \u2013 repairing\u2026")
            // An update of it runs: in its boot loader is where the firmware is written.
            : main_dialog && main_dialog->update_thread_alive()
                ? QString::fromUtf8("Its firmware is being written\u2026 keep it connected")
            : main_dialog && main_dialog->restarting(serial)
                ? QString::fromUtf8("Firmware written \u2013 restarting into its application\u2026")
            : main_dialog && main_dialog->repair_planned(serial)
                ? QString::fromUtf8("Firmware incomplete \u2013 looking for its firmware\u2026")
            : update_button->isEnabled()
                ? QString::fromUtf8("Firmware incomplete \u2013 press Update to write it again")
            : download_error
                ? QString::fromUtf8(
                      "Firmware incomplete \u2013 the online service did not answer; F5 asks again")
                : QString::fromUtf8("Firmware incomplete \u2013 none offered yet; F5 asks again");
        boot_mode_lbl->setText(text);
        boot_mode_lbl->show();
    } else if (const auto resume =
                   main_dialog ? main_dialog->resume_version(device()->serial) : std::nullopt) {
        // Cut off before the device took it: it still works, and the update resumes.
        const QString head =
            QString::fromUtf8("Firmware update to %1 was cut off – ").arg(QString::fromStdString(*resume));
        // main_dialog needs no check in this branch: resume holds a value only if the window was
        // asked for it.
        const std::string& serial = device()->serial;
        boot_mode_lbl->setText(
            head + (main_dialog->repair_running(serial) || main_dialog->repair_planned(serial)
                        ? QString::fromUtf8("resuming…")
                    : update_button->isEnabled() ? QStringLiteral("press Update to try again")
                    : download_error
                        ? QStringLiteral("it resumes when the online service answers; F5 asks again")
                        : QStringLiteral("it resumes when its firmware is offered")));
        boot_mode_lbl->show();
    } else {
        boot_mode_lbl->hide();
    }
    // Where the device stands, when nothing above is said.
    const QString state = boot_mode_lbl->isVisibleTo(panel()) ? QString() : state_text(!panel_version);
    // The state was chosen with isVisibleTo(), which tells whether the label is meant to show even
    // while the row itself is not on screen. isVisible() would be false then, and both texts could
    // be set.
    state_lbl->setText(state);
    state_lbl->setVisible(!state.isEmpty());
    device_info_lbl->setText(device_info_text());
    // Sized when it opens; sizing it hidden would load its typeface for nothing.
    if (device_info_lbl->isVisible())
        device_info_lbl->adjustSize();
}

// A stored name counts only if it is text, not empty and not the serial, because the default
// record uses the serial as the name. Otherwise the name of the device's type is given. The
// storage may be null, and an unknown serial gives an empty string.
QString device_display_name(const frame::Storage& storage, const std::string& serial) {
    try {
        const Json stored = storage ? storage->get(serial, nullptr) : Json();
        if (stored.is_object()) {
            const auto name = stored.find("name");
            if (name != stored.end() && name->is_string() && !name->get<std::string>().empty() &&
                name->get<std::string>() != serial)
                return QString::fromStdString(name->get<std::string>());
        }
        return QString::fromStdString(dev::get_device_info(serial).name);
    } catch (const std::exception&) {
        return {}; // a serial of no known type
    }
}

// Says nothing while the versions are unknown or the device does not run its application. After
// that the first that applies is returned: newer firmware, then a missing panel that is not
// offered, then "Up to date".
QString DeviceRow::state_text(bool no_panel) const {
    if (downloading || !bundle || device()->mode != "app")
        return {};
    // The newest firmware offered, against what the device runs.
    toolkit::version newest("0");
    // Looks through every offered version, not just the latest. With firmware 1.3 in one and 1.5
    // in another, newest becomes 1.5, and a device running 1.4 is told that 1.5 is available.
    for (const auto& version : bundle->versions)
        for (const auto& component : version.components)
            if (component->type.value_or("") == "firmware" && newest < component->version)
                newest = component->version;
    try {
        if (newest > toolkit::version(device()->firmware))
            return "Firmware " + QString::fromStdString(newest.str()) + " available";
    } catch (const std::exception&) {
        // a firmware text of another shape: nothing is said of it
    }
    if (no_panel && !panel_offered())
        return "No control panel offered for this computer";
    // version_latest() is asked only when there are versions. If a query throws, the state stays
    // empty.
    try {
        if (!bundle->versions.empty() &&
            bundle->version_installed(device().get()) == bundle->version_latest())
            return "Up to date";
    } catch (const std::exception&) {
    }
    return {};
}

// One panel in any offered version is enough, even if the latest version has none.
bool DeviceRow::panel_offered() const {
    if (!bundle)
        return false;
    for (const auto& version : bundle->versions)
        for (const auto& component : version.components)
            if (component->type.value_or("") == "panel")
                return true;
    return false;
}

// The order of the list is the order of the chain. The DIAG button is put in only when it was
// made, and the check box keeps its place although these rows hide it.
std::vector<QWidget*> DeviceRow::tab_chain() const {
    std::vector<QWidget*> out{name_edit, launch_btn};
    if (diag_btn)
        out.push_back(diag_btn);
    for (QWidget* w : std::initializer_list<QWidget*>{autorun_cb, updates_combo, update_check,
                                                      device_info_btn, update_button})
        if (w)
            out.push_back(w);
    return out;
}

QString DeviceRow::device_info_text() {
    const auto& d = *device();
    QStringList lines;
    lines << QString::fromStdString(d.serial);
    const QString cp = QString::fromStdString(version_text([this] { return cp_ctl->version_installed(); }));
    // Pads on the left and never cuts: "FW: 1.2.3" has 9 characters and gets one space at width
    // 10, while a longer field pushes the rest of the line to the right.
    const auto field = [](const char* name, const std::string& value, int width) {
        return right_aligned(QString("%1: %2").arg(name, QString::fromStdString(value)), width);
    };
    lines << field("HW", d.hardware, 10) + field("FW", d.firmware, 10) + field("CP", cp.toStdString(), 10);
    const auto os = control::seams()->os;
    // The USB driver is looked up on Windows only and not for "brennaq", which gets an "FX" line
    // instead.
    if (os == platform::Os::Windows && slug() != "brennaq") {
        const std::string usb = version_text(
            [&] { return control::make_component("driver_usb", slug(), os)->version_installed(); });
        lines << field("USBd", usb, 9);
    }
    if (slug() == "brennaq") {
        const std::string fx = version_text([] { return control::Effects("brennaq").version_installed(); });
        lines << field("FX", fx, 10);
    }
    // Without offered versions there is nothing to compare with, so the line is left out. If
    // versions are offered but none is found installed, it says "NOT A BUNDLE".
    if (bundle && !bundle->versions.empty())
        lines << (version_installed
                      ? QString("( BUNDLE: %1 )").arg(QString::fromStdString(version_installed.to_string()))
                      : QString("( NOT A BUNDLE )"));
    return lines.join("\n");
}

// With a time given, the state turns round when it has passed: false with 5.0 switches the
// controls off now and on again after 5000 ms. The later call passes no time, so it does not
// repeat.
void DeviceRow::set_launch_enabled(bool enabled, std::optional<double> seconds, bool launch_update) {
    if (!enabled && seconds)
        anim_start();
    // The focus comes to the row from a part of it (the launch button a click disables), or when
    // the window has none; a refresh must not take it from where the user types. Where it is is
    // read first: disabling the button passes its focus on to whatever follows.
    const QWidget* focus = window()->focusWidget();
    const bool take_focus = !focus || isAncestorOf(focus);
    image()->setEnabled(enabled);
    launch_btn->setEnabled(enabled);
    // Kept only together with an enabled button, so an earlier choice to install does not survive
    // switching the button off.
    m_launch_update = enabled && launch_update;
    if (take_focus)
        setFocus();
    autorun_cb->setEnabled(enabled);
    image()->setCursor(enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
    if (seconds) {
        // The timer is tied to the row and does not fire once the row is destroyed.
        QPointer<DeviceRow> self(this);
        QTimer::singleShot(static_cast<int>(*seconds * 1000), this, [self, enabled] {
            if (self)
                self->set_launch_enabled(!enabled);
        });
    }
}

void DeviceRow::on_launch_clicked() {
    if (m_launch_update)
        update_device();
    else
        launch_panel();
}

bool DeviceRow::eventFilter(QObject* watched, QEvent* event) {
    // A filter runs before the widget's own handling of the event, so the enabled state has to be
    // checked here. A click on the image then does the same as the launch button.
    if (watched == image() && event->type() == QEvent::MouseButtonRelease && image()->isEnabled()) {
        on_launch_clicked();
        return true;
    }
    // The base class filters the clicks on the information label, so other events must be passed
    // on to it.
    return UpdateButtonedBundleRow::eventFilter(watched, event);
}

// Touches widgets, so a call from another thread is handed to the UI thread and ends here.
void DeviceRow::launch_panel() {
    if (toolkit::ui_thread().reroute(this, [this] { launch_panel(); }))
        return;
    std::vector<std::string> options;
    if (main_dialog)
        options = main_dialog->get_cp_flags();
    // Switched off before the thread starts, so a second click cannot start the panel again in the
    // meantime.
    set_launch_enabled(false, launch_block_seconds);
    // The thread gets its own pointer to the panel control and a copy of the options, not the row,
    // which may be gone before start() returns.
    auto panel = cp_ctl;
    frame::start_thread("PanelLauncher", [panel, options] {
        try {
            panel->start(options);
        } catch (const std::exception& ex) {
            frame::e(frame::describe_exception(ex));
        }
    }).detach();
}

void DeviceRow::update_device() {
    if (main_dialog)
        start_update_process(*main_dialog, UpdateOrigin::FirstInstall, this);
}

// The window opens only if the device could be started; a failure is logged and an open window is
// left as it is.
void DeviceRow::diag_device() {
    std::lock_guard lock(m_lock);
    try {
        device()->start();
    } catch (const std::exception& ex) {
        frame::e(frame::describe_exception(ex));
        return;
    }
    // The old window must be closed before the new one is made: its close() stops the device, and
    // the new window's constructor starts it again.
    if (diag)
        diag->close();
    diag = new DiagUI(device());
    diag->show();
}

// ---- DiagUI -----------------------------------------------------------------------------

DiagUI::DiagUI(std::shared_ptr<dev::RemoteDevice> device, QWidget* parent)
    : QWidget(parent, Qt::Window), m_device(std::move(device)) {
    setObjectName("DiagUI");
    // Closing the window also destroys it, so a pointer to it must not be used after close().
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QString::fromStdString(m_device->device_name + " " + m_device->serial));
    auto* box = new QVBoxLayout(this);
    auto* line = new QHBoxLayout();
    m_run = new kit::Button("RUN TESTS", this);
    m_run->setObjectName("run_tests_btn");
    line->addWidget(m_run);
    line->addStretch(1);
    m_output = new kit::PlainTextEdit(this);
    m_output->setObjectName("DiagOutput");
    m_output->setReadOnly(true);
    box->addLayout(line);
    box->addWidget(m_output, 1);
    resize(800, 300);
    QPointer<DiagUI> self(this);
    // Hands the packet to the UI thread and touches no widget itself. The pointer is checked when
    // the queued task runs, since the window may have closed in between.
    m_packet_id = m_device->unknown_packet_event.connect([self](dev::RemoteDevice*, const Json& packet) {
        toolkit::ui_thread().enqueue_task([self, packet] {
            if (self)
                self->on_packet(packet);
        });
    });
    // The handler is connected before the start, so packets that come right away are not missed. A
    // failed start is logged and the window still opens.
    try {
        m_device->start();
    } catch (const std::exception& ex) {
        frame::e(frame::describe_exception(ex));
    }
    connect(m_run, &QPushButton::clicked, this, [this] {
        // Off until on_packet() turns it on again, so that a second test is not started in
        // between.
        m_run->setEnabled(false);
        // The thread keeps its own pointer to the device, so the request does not depend on the
        // window still being there.
        auto device = m_device;
        frame::start_thread("Diag_SelfTest", [device] {
            try {
                device->request("set_self_test_start");
            } catch (const std::exception& ex) {
                frame::e(frame::describe_exception(ex));
            }
        }).detach();
    });
}

// The device is shared and may live on, so its event must let go of this window. Exceptions are
// swallowed because none may leave a destructor.
DiagUI::~DiagUI() {
    try {
        m_device->unknown_packet_event.disconnect(m_packet_id);
    } catch (const std::exception&) {
    }
}

// Bytes and strings are shown as UTF-8 text, other values in their JSON form, so {"ok":1} appears
// as written. Missing or null contents add an empty line.
void DiagUI::on_packet(const Json& packet) {
    std::string text;
    const Json contents = packet.value("contents", Json());
    if (contents.is_binary())
        text.assign(contents.get_binary().begin(), contents.get_binary().end());
    else if (contents.is_string())
        text = contents.get<std::string>();
    else if (!contents.is_null())
        text = contents.dump();
    m_output->appendPlainText(QString::fromUtf8(text.data(), static_cast<int>(text.size())));
    m_run->setEnabled(true);
}

// Stops the device before the window goes. A failed stop is logged and does not keep the window
// open.
void DiagUI::close() {
    try {
        m_device->stop();
    } catch (const std::exception& ex) {
        frame::e(frame::describe_exception(ex));
    }
    QWidget::close();
}

} // namespace launcher
