#include "launcher/main_dialog.h"

#include "app/relaunch.h"
#include "app/resume_seal.h"
#include "app/startup.h"
#include "control/server.h"
#include "dev/device_catalog.h"
#include "frame/cmdline.h"
#include "frame/errors.h"
#include "frame/log.h"
#include "frame/resources.h"
#include "frame/settings.h"
#include "frame/threads.h"
#include "launcher/admin_console.h"
#include "launcher/device_row.h"
#include "launcher/flash_window.h"
#include "launcher/kit/cannot_see.h"
#include "launcher/kit/console_dialog.h"
#include "launcher/published_versions.h"
#include "launcher/resume_commands.h"
#include "launcher/system_rows.h"
#include "launcher/update_entry.h"
#include "sw_bundle/pending_firmware.h"
#include "sw_bundle/software_requests.h"
#include "toolkit/critical_work.h"
#include "toolkit/defer.h"
#include "toolkit/process.h"
#include "toolkit/ui_thread.h"
#include "vorn/vorn_client.h"

#include <QCloseEvent>
#include <QShortcut>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <sstream>

namespace launcher {

using Json = nlohmann::ordered_json;

namespace {
// A QPointer, so instance() yields null instead of a dangling pointer when no window exists, and
// callers have to check for that.
QPointer<MainDialog>& the_window() {
    static QPointer<MainDialog> window;
    return window;
}

QString window_title() {
    return QString("Kolvrane Launcher <sup>%1</sup>")
        .arg(QString::fromStdString(settingskit::settings().text("CP_VERSION")));
}

// Text from a store any local user can write, shown as it stands: no markup of its own, its
// line breaks kept.
QString stored_text_as_html(const std::string& text) {
    return QString::fromStdString(text).toHtmlEscaped().replace('\n', "<br>");
}

double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string joined(const QStringList& words) {
    return words.join(' ').toStdString();
}

// The sort key of a device row: local devices first, then the higher serial numbers.
std::string device_key(const dev::RemoteDevice& device) {
    // Keys compare as strings. A local device with serial "0012" gets "10012", a remote one with
    // "0950" gets "00950", so the local one ranks higher whatever the serials are. Among serials
    // of equal length the string order is also the numeric order.
    return (device.is_local() ? "1" : "0") + device.serial;
}
} // namespace

MainDialog::MainDialog(Options options)
    : PowerAwareWindowMixin<kit::MainDialog>(window_title(), options.timing),
      Elevator(kMainStateKey), dev::ServiceAwareness(net::CONTROL_SERVICE_TYPE, options.browser, true),
      storage(options.storage), m_options(std::move(options)), m_client(m_options.client) {
    the_window() = this;
    // Shown by its base, the window was styled as the base class. Styled again as the finished
    // class now, before any hidden part is built: later that would style them all at once (the
    // update console, the flags bar), not when they first show.
    ensurePolished();
    setObjectName("main_dialog");
    toolkit::register_defer_channel("_lui_defer");
    // 2: icon; on macOS also in the menu bar.
    const bool mac = platform::current_os() == platform::Os::MacOS;
    const QIcon icon = kit::icon_read_when_drawn(
        QString::fromStdString(frame::resource({"icons", mac ? "kolvrane_icon.icns" : "kolvrane_icon.ico"})));
    if (!icon.isNull())
        setWindowIcon(icon);
    if (mac) {
        tray_icon = new QSystemTrayIcon(windowIcon(), this);
        connect(tray_icon, &QSystemTrayIcon::activated, this, [this] { bring_to_front(); });
        tray_icon->show();
    }
    // 3: header buttons.
    connect(admin_btn, &QPushButton::clicked, this, [this] { show_admin_console(); });
    connect(update_btn, &QPushButton::clicked, this,
            [this] { start_update_process(*this, UpdateOrigin::UpdateButton); });
    update_btn->setEnabled(false);
    // 4: the device types the window shows.
    for (const auto& pid : dev::allowed_devices())
        add_device_id_filter(pid);
    // 5: the account button.
    if (m_client)
        add_user_button(kit::LoginClient::of(*m_client));
    // 6: flags bar and dialogs.
    build_flags();
    // 7: the update console.
    update_console = new kit::UpdateConsole(this);
    kit::polish_when_first_shown(update_console); // hidden until an installation
    connect(update_console, &kit::ConsoleDialog::ok_clicked, this, [this] {
        update_console->hide();
        update_console->clear();
    });
    // 13 comes before the rows: the server row shows what the monitor knows.
    ServerMonitor::Options monitor = m_options.monitor;
    if (!monitor.browser)
        monitor.browser = m_options.browser;
    server_ctl = std::make_unique<ServerMonitor>(std::move(monitor));
    control::set_server_monitor_hooks([this] { server_ctl->monitor_suspend(); },
                                      [this] { server_ctl->monitor_resume(); });
    // 8: plug-ins and system rows, a moment after the window first painted (build_software_rows).
    effects_tab->installEventFilter(this);
    system_tab->installEventFilter(this);
    // 9: shortcuts.
    install_shortcuts();
    // 10: the add-drivers dialog's "Next" starts the procedure of the update process.
    cannot_see_dlg.when_built([this](kit::CannotSeeDialog* dialog) {
        connect(dialog->ok_btn(), &QPushButton::clicked, this, [this] { start_cannot_see(); });
    });
    // 11: the service client.
    if (m_client) {
        m_client->set_response_callback([this](vorn::URLs url, const Json& data, const std::any& callback,
                                               std::exception_ptr err, const Json& resp) {
            QPointer<MainDialog> self(this);
            toolkit::ui_thread().enqueue_task([self, url, data, callback, err, resp] {
                if (self)
                    self->on_vorn_response(url, data, callback, err, resp);
            });
        });
        m_login_id = m_client->ev_login.connect([this] {
            if (!toolkit::ui_thread().reroute(this, [this] { on_login(); }))
                on_login();
        });
        m_logout_id = m_client->ev_logout.connect([this] {
            if (!toolkit::ui_thread().reroute(this, [this] { on_logout(); }))
                on_logout();
        });
    }
    // 12: the bundle check.
    m_bundle_timer.setInterval(m_options.bundle_check_ms);
    connect(&m_bundle_timer, &QTimer::timeout, this, [this] { get_updates(); });
    m_bundle_timer.start();
    // 13: the server monitor.
    server_ctl->server_found.connect([this] {
        QPointer<MainDialog> self(this);
        toolkit::ui_thread().enqueue_task([self] {
            if (self) {
                self->show_server_status(true);
                self->note_server(true);
            }
        });
    });
    server_ctl->server_lost.connect([this] {
        QPointer<MainDialog> self(this);
        toolkit::ui_thread().enqueue_task([self] {
            if (self) {
                self->show_server_status(false);
                self->note_server(false);
            }
        });
    });
    m_server_notice_timer.setSingleShot(true);
    m_server_notice_timer.setInterval(m_options.server_notice_ms);
    connect(&m_server_notice_timer, &QTimer::timeout, this, [this] {
        if (server_ctl->server_running())
            return;
        // Where the Launcher has no service to start (Linux), it says what to do instead.
        if (m_options.os == platform::Os::Linux)
            server_notice->set("The device manager service is not running. Its devices appear here "
                               "once it runs again.");
        else
            server_notice->set("The device manager service is not running.", "Start",
                               [this] { server_ctl->start(); });
    });
    m_server_notice_timer.start(); // a server that is never found is said too
    server_ctl->monitor_start();
    if (_os_requires_server_update())
        server_ctl->monitor_suspend();
    // 14: devices, login state, power, window tick, relaunch.
    order_tab_chain(); // the header's and footer's places, before any row comes
    start_service_browser();
    register_with_browser();
    if (m_client)
        m_client->start_monitoring_state();
    register_for_power_events();
    m_tick.setInterval(m_options.tick_ms);
    connect(&m_tick, &QTimer::timeout, this, [this] { _on_timer(); });
    m_tick.start();
    m_wakeup.setSingleShot(true);
    m_wakeup.setInterval(m_options.wakeup_delay_ms);
    connect(&m_wakeup, &QTimer::timeout, this, [this] { server_ctl->monitor_resume(); });
    m_rerun_id = app::rerun_event().connect([this](bool as_admin) {
        if (!toolkit::ui_thread().reroute(this, [this, as_admin] { _rerun_cb(as_admin); }))
            _rerun_cb(as_admin);
    });
    // 15: "not seeing your device".
    set_cannot_see_stage(0);
    cannot_see_widget->clicked.connect([this] { cannot_see_clicked(); });
    // 16: nobody logged in (known, not merely unknown yet). Once the window is shown, so that
    // the dialog opens over the window where it was placed.
    if (m_client && m_client->is_logged_in() == false && login_button)
        QTimer::singleShot(0, this, [this] {
            if (login_button && m_client && m_client->is_logged_in() == false)
                login_button->on_pressed();
        });
    // 17
    start_news();
    serve_flash_tool(true);
}

MainDialog::~MainDialog() {
    // The order matters. The browser is left first so that no new device event starts, then
    // shut_down sets m_stopping, and only then is the update worker joined. Joined earlier, the
    // worker could go on starting new steps while the UI thread waits for it.
    serve_flash_tool(false);
    unregister_from_browser();
    shut_down();
    // The update worker writes into the console, a child that goes with the base class.
    if (m_update_thread.joinable())
        m_update_thread.join();
    control::set_server_monitor_hooks({}, {});
    // Once the rows were built the filters are off already, so this concerns a window that goes
    // before its first build.
    if (!m_software_rows_built) {
        effects_tab->removeEventFilter(this);
        system_tab->removeEventFilter(this);
    }
    // The server row uses the monitor, a member that is gone before the base class deletes
    // the child widgets: the row goes first.
    delete server_row;
    server_row = nullptr;
    // A window created later has taken over the pointer, and an older one going away must not
    // clear it.
    if (the_window() == this)
        the_window() = nullptr;
}

void MainDialog::build_software_rows() {
    if (std::exchange(m_software_rows_built, true))
        return;
    effects_tab->removeEventFilter(this);
    system_tab->removeEventFilter(this);
    // Rows are built inside their list: adding a finished row to another parent re-styles every
    // widget it holds (combo boxes then build their pop-ups).
    for (const auto& effect : dev::effects()) {
        auto* row =
            new EffectsRow(effect.bundle_slug, effect.package_slug, update_console, effects_tab->list());
        effects_rows.push_back(row);
        effects_tab->add_row(row);
        connect(row, &BundleRow::selection_changed, this, &MainDialog::refresh_update_btn_state);
    }
    server_row = new ServerRow(*server_ctl, this, system_tab->list());
    driver_tb_row = new DriverTbRow(update_console, system_tab->list());
    drivers_usb_row = new DriversUSBRow(update_console, system_tab->list());
    system_tab->add_row(server_row);
    system_tab->add_row(driver_tb_row);
    system_tab->add_row(drivers_usb_row);
    for (BundleRow* row : std::initializer_list<BundleRow*>{server_row, driver_tb_row})
        connect(row, &BundleRow::selection_changed, this, &MainDialog::refresh_update_btn_state);
    connect(drivers_usb_row, &DriversUSBRow::uninstalled, this, [this] { get_updates(); });
}

void MainDialog::paintEvent(QPaintEvent* event) {
    kit::MainDialog::paintEvent(event);
    // Two flags are needed: `queued` keeps further paints during the delay from starting more
    // timers, and `built` keeps a paint from starting one when a tab or a resumed command has
    // already built the rows. With `this` as context, the timer does not fire after the window is
    // destroyed.
    if (!m_software_rows_built && !std::exchange(m_software_rows_queued, true))
        QTimer::singleShot(m_options.software_rows_delay_ms, this, [this] { build_software_rows(); });
}

bool MainDialog::eventFilter(QObject* watched, QEvent* event) {
    // Building at once here means that a tab opened during the delay already has its rows. The
    // event is passed on and not consumed.
    if (event->type() == QEvent::Show && (watched == effects_tab || watched == system_tab))
        build_software_rows();
    return PowerAwareWindowMixin<kit::MainDialog>::eventFilter(watched, event);
}

MainDialog* MainDialog::instance() {
    return the_window();
}

void MainDialog::build_flags() {
    flags_bar = new kit::Widget(this, new kit::HBoxLayout());
    flags_bar->setObjectName("flags_bar");
    auto* launcher_btn = new kit::SecondaryButton("Launcher Flags", flags_bar);
    launcher_btn->setObjectName("launcher_flags_btn");
    auto* cp_btn = new kit::SecondaryButton("Control Panel Flags", flags_bar);
    cp_btn->setObjectName("cp_flags_btn");
    flags_bar->addStretch(1);
    flags_bar->addWidget(launcher_btn);
    flags_bar->addSpacing(10);
    flags_bar->addWidget(cp_btn);
    flags_bar->addStretch(1);
    flags_bar->hide();
    kit::polish_when_first_shown(flags_bar);
    // Index 1 puts the bar below the first item of the window's box. It stays hidden until
    // toggle_flags_bar shows it.
    box()->insertWidget(1, flags_bar);

    // The dialog is asked for inside the slot, so it is built at the first click and not together
    // with the window.
    connect(launcher_btn, &QPushButton::clicked, this, [this] { launcher_flags_dlg()->show(); });
    connect(cp_btn, &QPushButton::clicked, this, [this] { cp_flags_dlg()->show(); });
}

kit::FlagsDialog* MainDialog::make_flags_dialog(const QString& title, const QString& object_name,
                                                const QString& text) const {
    kit::FlagsDialog::Options table;
    for (const auto& option : frame::option_table())
        if (option.launcher)
            table.push_back({option.name,
                             {option.kind == frame::OptionKind::Flag ? Json(true) : Json(),
                              std::string(option.setting)}});
    auto* self = const_cast<MainDialog*>(this);
    auto* dlg = new kit::FlagsDialog(title, table, text, self);
    dlg->setObjectName(object_name);
    connect(dlg->cancel_btn(), &QPushButton::clicked, dlg, &QWidget::hide);
    return dlg;
}

kit::FlagsDialog* MainDialog::launcher_flags_dlg() const {
    if (!m_launcher_flags_dlg) {
        QStringList args;
        const auto& process = app::process_arguments();
        for (std::size_t k = 1; k < process.size(); ++k)
            args << QString::fromStdString(process[k]);
        m_launcher_flags_dlg = make_flags_dialog("Launcher Flags", "launcher_flags_dlg", args.join(' '));
        auto* self = const_cast<MainDialog*>(this);
        connect(m_launcher_flags_dlg->apply_btn(), &QPushButton::clicked, self,
                [self] { self->apply_launcher_flags(); });
    }
    return m_launcher_flags_dlg;
}

kit::FlagsDialog* MainDialog::cp_flags_dlg() const {
    if (!m_cp_flags_dlg) {
        const Json cp = storage->get("cp_flags", "");
        m_cp_flags_dlg =
            make_flags_dialog("Control Panel Flags", "cp_flags_dlg",
                              QString::fromStdString(cp.is_string() ? cp.get<std::string>() : ""));
        auto* self = const_cast<MainDialog*>(this);
        connect(m_cp_flags_dlg->apply_btn(), &QPushButton::clicked, self, [self] { self->apply_cp_flags(); });
    }
    return m_cp_flags_dlg;
}

void MainDialog::install_shortcuts() {
    auto add = [this](const char* keys, std::function<void()> action) {
        auto* shortcut = new QShortcut(QKeySequence(keys), this);
        shortcut->setContext(Qt::ApplicationShortcut);
        connect(shortcut, &QShortcut::activated, this, std::move(action));
    };
    add("F5", [this] {
        refresh_all_rows();
        get_updates();
    });
    // X's default keymap takes Ctrl+Alt+F1..F12 for switching consoles: the second keys reach
    // the window on every desktop.
    add("Ctrl+Alt+F9", [this] { toggle_flags_bar(); });
    add("Ctrl+Shift+F9", [this] { toggle_flags_bar(); });
    add("Ctrl+Alt+F10", [this] { show_latest_mykolvrane_versions(); });
    add("Ctrl+Shift+F10", [this] { show_latest_mykolvrane_versions(); });
    add("Alt+M", [this] { show_flash(); });
}

void MainDialog::toggle_flags_bar() {
    flags_bar->setVisible(!flags_bar->isVisible());
}

void MainDialog::show() {
    kit::MainDialog::show();
    bring_to_front();
    if (!std::exchange(m_settled, true))
        settle_interrupted_firmware();
    restore_state();
}

void MainDialog::store_state() {
    store()->set(state_key(), _state_cmd);
    app::resume_seal().wrote(state_key(), _state_cmd);
}

void MainDialog::restore_state() {
    frame::e("RESTORE_STATE_MAIN");
    const auto command = read_resume_command();
    if (!command)
        return;
    build_software_rows(); // the resumed work may name them
    frame::e("RESTORE_STATE_MAIN", command->dump());
    const std::string name = (*command)[0].get<std::string>();
    const Json& arg = (*command)[1];
    if (name == "changes") {
        if (m_client)
            m_client->request(vorn::URLs::CONFIRM_INSTALL,
                              sw_bundle::confirm_install_fields(m_options.os, toolkit::is_windows_64bit(),
                                                                "kolvranelauncher",
                                                                settingskit::settings().text("CP_VERSION")));
        show_message("i", stored_text_as_html(arg.get<std::string>()));
    } else if (name == "install") {
        resume_install(arg);
    } else if (name == "cannot_see_rs") {
        set_cannot_see_stage(1);
    } else if (name == "cannot_see") {
        start_cannot_see(arg[0].get<std::string>(), arg[1].get<std::string>());
    } else {
        frame::e("Unknown cmd " + command->dump());
    }
}

// ---- rows -------------------------------------------------------------------------------

void MainDialog::note_server(bool running) {
    if (running) {
        m_server_notice_timer.stop();
        server_notice->clear();
    } else if (!m_server_notice_timer.isActive() && server_notice->isHidden()) {
        m_server_notice_timer.start();
    }
}

void MainDialog::order_tab_chain() {
    // Rows are made in the order devices are announced, not the order they are shown in: Tab
    // follows the list once the rows of this turn of the event loop are in.
    if (std::exchange(m_tab_chain_due, true))
        return;
    QTimer::singleShot(0, this, [this] {
        m_tab_chain_due = false;
        // The header left to right, the rows top to bottom, then the list's last entry and the
        // footer's button.
        std::vector<QWidget*> chain{devices_btn, effects_btn, system_btn};
        if (login_button)
            chain.push_back(login_button->button());
        for (QWidget* w : {static_cast<QWidget*>(admin_btn), static_cast<QWidget*>(minimize_btn),
                           static_cast<QWidget*>(close_btn())})
            chain.push_back(w);
        for (DeviceRow* row : device_rows())
            for (QWidget* w : row->tab_chain())
                chain.push_back(w);
        chain.push_back(cannot_see_widget->button());
        chain.push_back(update_btn);
        QWidget* previous = nullptr;
        for (QWidget* w : chain) {
            if (!w)
                continue;
            if (previous)
                QWidget::setTabOrder(previous, w);
            previous = w;
        }
    });
}

std::vector<DeviceRow*> MainDialog::device_rows() const {
    std::vector<DeviceRow*> out;
    for (kit::Row* row : devices_tab->rows())
        if (auto* d = qobject_cast<DeviceRow*>(row))
            out.push_back(d);
    return out;
}

std::vector<BundleRow*> MainDialog::bundle_rows() const {
    std::vector<BundleRow*> out;
    for (auto* tab : {devices_tab, effects_tab, system_tab})
        for (kit::Row* row : tab->rows())
            if (auto* b = qobject_cast<BundleRow*>(row))
                out.push_back(b);
    return out;
}

std::vector<kit::Row*> MainDialog::all_rows() const {
    std::vector<kit::Row*> out;
    for (auto* tab : {devices_tab, effects_tab, system_tab})
        for (kit::Row* row : tab->rows())
            out.push_back(row);
    return out;
}

void MainDialog::refresh_all_rows() {
    // A row that is neither kind is left as it is.
    for (kit::Row* row : all_rows()) {
        if (auto* b = qobject_cast<BundleRow*>(row))
            b->refresh();
        else if (auto* u = qobject_cast<DriversUSBRow*>(row))
            u->refresh();
    }
}

void MainDialog::refresh_update_btn_state() {
    const auto rows = bundle_rows();
    update_btn->setEnabled(
        std::any_of(rows.begin(), rows.end(), [](BundleRow* r) { return r->update_check->isChecked(); }));
}

// ---- devices ----------------------------------------------------------------------------

void MainDialog::device_found(const std::shared_ptr<dev::RemoteDevice>& device) {
    // The check runs inside the task, not when it is queued. `closing` is tested besides the
    // pointer because a closed window can still exist, and it must not get new rows.
    QPointer<MainDialog> self(this);
    toolkit::ui_thread().enqueue_task([self, device] {
        if (self && !self->closing)
            self->on_device_found(device);
    });
}

void MainDialog::device_lost(const std::shared_ptr<dev::RemoteDevice>& device) {
    QPointer<MainDialog> self(this);
    toolkit::ui_thread().enqueue_task([self, device] {
        if (self && !self->closing)
            self->on_device_lost(device);
    });
}

void MainDialog::on_device_found(const std::shared_ptr<dev::RemoteDevice>& device) {
    if (settingskit::truthy(settingskit::settings().get_or("LOCALONLY", false)) && !device->is_local())
        return;
    // A device running its application again with nothing left to write has been repaired: a
    // later interruption gets its automatic writes afresh.
    if (device->mode == "app" && !sw_bundle::PendingFirmwareStore::launcher().get(device->serial))
        m_repair_attempts.erase(device->serial);
    {
        auto& live = m_live_services[device->serial];
        const std::string uuid = device->service_info().uuid;
        std::erase_if(live, [&](const auto& d) { return d->service_info().uuid == uuid; });
        live.push_back(device);
    }
    for (DeviceRow* row : device_rows())
        if (row->device()->serial == device->serial) {
            // A device that restarted (into its boot loader and back) is announced by a new
            // service before the old one's announcement has gone.
            frame::i("Device", device->serial, "is announced by a newer service; its row follows it");
            follow_service(row, device);
            return;
        }
    const std::string key = device_key(*device);
    int index = 0;
    for (DeviceRow* row : device_rows()) {
        if (device_key(*row->device()) > key)
            ++index;
        else
            break;
    }
    auto* row = new DeviceRow(device, storage, update_console, devices_tab->list(), this);
    devices_tab->add_row(row, index);
    order_tab_chain();
    remember_shown(device->serial, device);
    look_at_firmware_of(*device);
    connect(row, &BundleRow::selection_changed, this, &MainDialog::refresh_update_btn_state);
    query_device_updates(device->serial);
    try {
        if (row->autorun_cb->isChecked() && row->cp_ctl->version_installed() &&
            !row->cp_ctl->version_running())
            row->launch_panel();
    } catch (const std::exception& ex) {
        frame::e(frame::describe_exception(ex));
    }
}

void MainDialog::remember_shown(const std::string& serial, std::shared_ptr<dev::RemoteDevice> device) {
    std::lock_guard lock(m_shown_lock);
    if (device)
        m_shown_devices[serial] = std::move(device);
    else
        m_shown_devices.erase(serial);
}

std::shared_ptr<dev::RemoteDevice> MainDialog::shown_device(const std::string& serial) const {
    std::lock_guard lock(m_shown_lock);
    const auto it = m_shown_devices.find(serial);
    return it == m_shown_devices.end() ? nullptr : it->second;
}

void MainDialog::query_device_updates(const std::string& serial) {
    const double now = steady_seconds();
    const double interval = m_options.device_query_interval_ms / 1000.0;
    if (m_device_queried.size() > 1024) // a flood of serial numbers does not stay in memory
        std::erase_if(m_device_queried, [&](const auto& entry) { return now - entry.second >= interval; });
    const auto last = m_device_queried.find(serial);
    if (last == m_device_queried.end() || now - last->second >= interval) {
        for (DeviceRow* row : device_rows())
            if (row->device()->serial == serial) {
                m_device_queried[serial] = now;
                _get_updates(row->device());
                return;
            }
        return;
    }
    if (std::exchange(m_device_query_waiting[serial], true))
        return; // one is due already
    const int wait_ms = static_cast<int>((last->second + interval - now) * 1000) + 1;
    QTimer::singleShot(wait_ms, this, [this, serial] {
        m_device_query_waiting.erase(serial);
        query_device_updates(serial);
    });
}

void MainDialog::look_at_firmware_of(const dev::RemoteDevice& device) {
    // Once the row is in: a device in its boot loader is repaired, one running its application
    // settles (or resumes) a write that was cut off.
    const std::string serial = device.serial;
    if (device.mode == "boot")
        QTimer::singleShot(0, this, [this, serial] { consider_repair(serial, true); });
    else
        QTimer::singleShot(0, this, [this, serial] { settle_taken_firmware(serial); });
}

void MainDialog::follow_service(DeviceRow* row, const std::shared_ptr<dev::RemoteDevice>& device) {
    row->set_device(device);
    remember_shown(device->serial, device);
    look_at_firmware_of(*device);
    row->refresh();
}

void MainDialog::on_device_lost(const std::shared_ptr<dev::RemoteDevice>& device) {
    const std::string uuid = device->service_info().uuid;
    std::shared_ptr<dev::RemoteDevice> still;
    if (auto it = m_live_services.find(device->serial); it != m_live_services.end()) {
        std::erase_if(it->second, [&](const auto& d) { return d->service_info().uuid == uuid; });
        if (it->second.empty())
            m_live_services.erase(it);
        else
            still = it->second.back();
    }
    for (DeviceRow* row : device_rows())
        if (row->device()->serial == device->serial) {
            // An older service instance of the device going away leaves the row a newer one took.
            if (row->device()->service_info().uuid != uuid)
                return;
            // The row's service went, but another one of the device is still announced (the
            // announcements came in another order than the services started).
            if (still) {
                follow_service(row, still);
                return;
            }
            remember_shown(device->serial, nullptr);
            devices_tab->remove_row(row);
            row->hide();
            row->deleteLater();
            return;
        }
}

// ---- account, flags, power, other windows -------------------------------------------------

void MainDialog::on_login(const std::string& err) {
    if (!err.empty())
        show_msg_e(QString::fromStdString(err));
    refresh_all_rows();
    get_updates();
}

void MainDialog::on_logout(const std::string&) {
    // login_button can be null, for example when the window was built without a client.
    if (login_button)
        login_button->on_pressed();
    refresh_all_rows();
    get_updates();
}

std::vector<std::string> MainDialog::get_cp_flags() const {
    std::vector<std::string> out;
    // Reads the dialog, not the storage, and builds it hidden if nobody has opened it yet. That
    // creates widgets, so this has to be called on the UI thread. The result holds the dialog's
    // words first, then the two switches below.
    for (const QString& word : cp_flags_dlg()->get())
        out.push_back(word.toStdString());
    // The settings console's two boxes, as it stores them.
    if (storage->get("drag", false) == true)
        out.push_back("--panel-drag-top");
    if (storage->get("animation", false) == true)
        out.push_back("--no-animations");
    return out;
}

void MainDialog::apply_launcher_flags() {
    std::vector<std::string> words;
    for (const QString& word : launcher_flags_dlg()->get())
        words.push_back(word.toStdString());
    // The service options go on the relaunch's command line only: from the shared store no
    // instance takes them.
    const app::FlagSplit split = app::split_service_flags(words);
    QStringList kept;
    for (const auto& word : split.kept)
        kept << QString::fromStdString(word);
    storage->set("launcher_flags", joined(kept));
    storage->sync();
    launcher_flags_dlg()->hide();
    when_firmware_done("A firmware update is running. The Launcher restarts when it has finished.",
                       [service = split.service] {
                           try {
                               app::rerun(false, service);
                           } catch (const std::exception& ex) {
                               frame::e(frame::describe_exception(ex));
                           }
                       });
}

void MainDialog::apply_cp_flags() {
    storage->set("cp_flags", joined(cp_flags_dlg()->get()));
    storage->sync();
    cp_flags_dlg()->hide();
}

void MainDialog::on_system_sleep() {
    frame::i("--- GOING TO SLEEP ---");
    server_ctl->monitor_suspend();
}

void MainDialog::on_system_wakeup() {
    // A QTimer may only be started from its own thread, so the call moves to the UI thread first.
    if (toolkit::ui_thread().reroute(this, [this] { on_system_wakeup(); }))
        return;
    frame::i("--- WAKING UP ---");
    // Starting a timer that already runs restarts its delay, so several wake-up events in a row
    // end in a single monitor_resume.
    m_wakeup.start();
}

void MainDialog::show_admin_console() {
    open_admin_console(this);
}

void MainDialog::show_flash() {
    // A window of its own, not a child of the main window.
    if (FlashWindow* window = open_flash_window(nullptr))
        window->resize(800, 280);
}

void MainDialog::show_latest_mykolvrane_versions() {
    auto* dlg = new kit::Dialog(QString::fromStdString(published_versions_title()), this);
    dlg->setObjectName("latest_versions_dlg");
    dlg->setAttribute(Qt::WA_DeleteOnClose);
    auto* text = new kit::PlainTextEdit(dlg);
    text->setObjectName("latest_versions_text");
    text->setLineWrapMode(QPlainTextEdit::NoWrap);
    text->setReadOnly(true);
    text->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    text->setStyleSheet("color: white; font: 12px courier; ");
    text->setPlainText("Please wait...");
    // Clear of the window's edges, as every other window's content is.
    auto* area = new QWidget(dlg);
    auto* area_box = new QVBoxLayout(area);
    area_box->setContentsMargins(16, 12, 16, 16);
    area_box->addWidget(text);
    dlg->addWidget(area, 1);
    dlg->resize(900, 560);
    latest_versions_dlg = dlg;
    show_dialogue(dlg);
    QPointer<kit::PlainTextEdit> target(text);
    const PublishedSources sources =
        m_options.published_sources ? m_options.published_sources() : PublishedSources::from_settings();
    frame::start_thread("Latest_Versions", [target, sources] {
        const std::string report = published_versions_text(sources);
        toolkit::ui_thread().enqueue_task([target, report] {
            if (target)
                target->setPlainText(QString::fromStdString(report));
        });
    }).detach();
}

// The window's part in a relaunch is just to close, which runs shut_down and saves the storage.
// Whether the relaunch is as administrator makes no difference here.
void MainDialog::_rerun_cb(bool) {
    close();
}

void MainDialog::_on_timer() {
    // Refreshes the server status on each tick, in addition to the monitor's found and lost
    // signals.
    show_server_status(server_ctl->server_running());
    const std::pair<kit::ListWidget*, kit::ButtonBGPropery*> tabs[] = {
        {devices_tab, devices_btn}, {effects_tab, effects_btn}, {system_tab, system_btn}};
    for (const auto& [tab, button] : tabs) {
        bool newer = false;
        for (kit::Row* row : tab->rows())
            if (auto* b = qobject_cast<BundleRow*>(row); b && b->has_newer_bundle())
                newer = true;
        if (newer)
            _animate_button_start(button);
    }
}

void MainDialog::set_cannot_see_stage(int stage) {
    _cannot_see_stage = stage;
    cannot_see_widget->set_text(stage == 0 ? "Not seeing your device?" : "Still not seeing your device?!");
}

void MainDialog::cannot_see_clicked() {
    // The first click restarts the server and moves to stage 1; a click in stage 1 means that did
    // not help, and the add-drivers dialog is shown.
    if (_cannot_see_stage == 1) {
        show_dialogue(cannot_see_dlg);
        return;
    }
    if (!Elevator::calls().has_admin()) {
        // Without admin rights the command is stored before the restart, so that a Launcher
        // started anew for it continues in stage 1 through restore_state. With the rights this
        // window simply goes on and sets the stage itself.
        _state_cmd = Json::array({"cannot_see_rs", ""});
        store_state();
        server_ctl->restart();
        return;
    }
    server_ctl->restart();
    set_cannot_see_stage(1);
}

// ---- closing ----------------------------------------------------------------------------

void MainDialog::closeEvent(QCloseEvent* event) {
    // A device whose firmware write is cut off no longer starts: the window closes after it.
    if (toolkit::critical_work_running()) {
        event->ignore();
        QPointer<MainDialog> self(this);
        when_firmware_done(
            kFirmwareRunning,
            [self] {
                if (self)
                    self->close();
            },
            true);
        return;
    }
    shut_down();
    PowerAwareWindowMixin<kit::MainDialog>::closeEvent(event);
}

void MainDialog::when_firmware_done(const QString& text, std::function<void()> then, bool stop_update) {
    if (!toolkit::critical_work_running()) {
        then();
        return;
    }
    if (stop_update)
        m_stop.request_stop(); // the window goes: nothing after the firmware
    m_after_firmware.push_back(std::move(then));
    if (std::exchange(m_waiting_for_firmware, true))
        return;
    frame::w("Waiting for the firmware write:", text.toStdString());
    show_msg_i(text);
    auto* poll = new QTimer(this);
    poll->setInterval(200);
    connect(poll, &QTimer::timeout, this, [this, poll] {
        if (toolkit::critical_work_running())
            return;
        poll->deleteLater();
        m_waiting_for_firmware = false;
        auto actions = std::exchange(m_after_firmware, {});
        for (auto& action : actions)
            action();
    });
    poll->start();
}

void MainDialog::update_finished() {
    _server_install_pending = false;
    m_repairing.clear();
    if (m_update_thread.joinable() && !m_update_alive)
        m_update_thread.join();
    // A device the update left in its boot loader (or that came up so meanwhile) is repaired,
    // and one back in its application after a cut-off write that it took is settled.
    repair_devices_in_boot_mode();
}

void MainDialog::shut_down() {
    if (m_shut_down)
        return;
    m_shut_down = true;
    closing = true;
    m_stopping = true; // the update worker starts nothing new
    m_stop.request_stop();
    *_window_gone = true;
    m_bundle_timer.stop();
    m_tick.stop();
    m_wakeup.stop();
    hide();
    if (tray_icon)
        tray_icon->hide();
    stop_flash_run(); // a production run must not go on writing into a device nobody watches
    unregister_from_browser();
    if (!m_options.browser) // a browser given by the caller stays the caller's
        stop_service_browser();
    server_ctl->monitor_stop();
    if (m_client) {
        try {
            m_client->ev_login.disconnect(m_login_id);
            m_client->ev_logout.disconnect(m_logout_id);
        } catch (const std::exception&) {
        }
        m_client->set_response_callback({});
        m_client->stop_monitoring_state();
    }
    try {
        app::rerun_event().disconnect(m_rerun_id);
    } catch (const std::exception&) {
    }
    unregister_from_power_events();
    storage->sync();
    if (m_options.close_stores)
        frame::PersistentStorageManager::instance().close_all();
}

} // namespace launcher
