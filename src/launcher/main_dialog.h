#pragma once
// The Launcher's window and the controller behind it: the devices, plug-ins and system tabs,
// the devices that the service awareness finds and loses, the bundle queries and their
// dispatch by slug, the server monitor, the flags dialogs, sleep and wake, and the work that
// an elevated relaunch resumes.
#include "dev/service_awareness.h"
#include "frame/persistent_storage.h"
#include "launcher/elevator.h"
#include "launcher/firmware_preflight.h"
#include "launcher/kit/flags_dialog.h"
#include "launcher/kit/main_dialog.h"
#include "launcher/power_aware_window.h"
#include "launcher/server_monitor.h"
#include "platform/os.h"
#include "sw_bundle/bundle_of_versions.h"
#include "update/update_runner.h"
#include "vorn/urls.h"

#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>

#include <any>
#include <atomic>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vorn {
class VornClient;
}

namespace launcher {

namespace kit {
class UpdateConsole;
}
class BundleRow;
class DeviceRow;
class DriverTbRow;
class DriversUSBRow;
class EffectsRow;
class ServerRow;
struct PublishedSources;
struct ResumeCheck;

class MainDialog : public PowerAwareWindowMixin<kit::MainDialog>,
                   public Elevator,
                   public dev::ServiceAwareness {
    Q_OBJECT
public:
    using Bundles = std::vector<sw_bundle::BundleOfVersions>;
    /// Called with the serial number (none for the general query), the bundles and the error.
    using UpdatesCallback =
        std::function<void(const std::optional<std::string>&, const Bundles&, std::exception_ptr)>;

    struct Options {
        frame::Storage storage;
        /// The online-service client; none: nothing is asked (and nobody logs in).
        vorn::VornClient* client = nullptr;
        /// The browser that announces devices and the admin service; the process's one when null.
        net::BeaconBrowser* browser = nullptr;
        kit::MainDialog::Timing timing = kit::MainDialog::default_timing();
        int bundle_check_ms = 900000;
        int tick_ms = 4000;
        int wakeup_delay_ms = 5000;
        /// After the first paint, before the plug-ins and system rows are built: what arrives
        /// meanwhile (the devices) shows first.
        int software_rows_delay_ms = 300;
        ServerMonitor::Options monitor;
        /// The system whose rules apply (two bundle queries per filter on Windows).
        platform::Os os = platform::current_os();
        /// Close every store when the window closes (the process ends next).
        bool close_stores = true;
        /// The Launcher's own update, run in "Self_Update"; `_handle_launcher_bundle` when empty.
        std::function<void(const sw_bundle::BundleOfVersions&)> self_update;
        /// Where the latest-published-versions window reads from; the settings' addresses when empty.
        std::function<PublishedSources()> published_sources;
        /// The macOS system version ("sw_vers -productVersion"); asked when empty.
        std::function<std::string()> system_version;
        /// How long the update process waits for a selected device to have a row, and how
        /// often it looks.
        double device_wait_seconds = 6.0;
        double device_poll_seconds = 0.2;
        /// The pause before the update console's OK button comes back.
        double update_end_pause_seconds = 1.0;
        /// How long a resumed installation waits for the online service's answers.
        int resume_check_ms = 30000;
        /// How long a device must stay in its boot loader before it is repaired.
        int repair_grace_ms = 5000;
        /// How long the manager server must stay out of reach before the window says so (a
        /// start, or a restart of the server, passes through a moment without it).
        int server_notice_ms = 4000;
        /// The checks shown with the firmware warning.
        FirmwarePreflightOptions preflight;
        /// The least time between two software queries a device's (re)appearance makes for
        /// one serial number; one coming sooner is asked once when the time is up.
        int device_query_interval_ms = 10000;
    };

    explicit MainDialog(Options options);
    ~MainDialog() override;

    /// The one window, or none.
    static MainDialog* instance();

    void show();
    void store_state() override;
    void restore_state() override;

    std::vector<BundleRow*> bundle_rows() const;
    std::vector<kit::Row*> all_rows() const;
    std::vector<DeviceRow*> device_rows() const;
    void refresh_all_rows();
    void refresh_update_btn_state();

    void get_updates();
    /// A query for `device` (a device object), a device slug (`device_slug`), an explicit
    /// serial number, or the general query when all are empty.
    void _get_updates(std::shared_ptr<dev::RemoteDevice> device = nullptr,
                      const std::optional<std::string>& device_slug = std::nullopt,
                      const std::optional<std::string>& device_sn = std::nullopt,
                      const std::optional<std::string>& hw_version = std::nullopt,
                      UpdatesCallback callback = {});
    void on_vorn_response(vorn::URLs url, const nlohmann::ordered_json& data, const std::any& callback,
                          std::exception_ptr err, const nlohmann::ordered_json& resp);
    void _on_updates(const std::optional<std::string>& dev_sn, const Bundles& bundles,
                     std::exception_ptr err);
    bool _os_requires_server_update();

    std::vector<std::string> get_cp_flags() const;
    void on_login(const std::string& err = {});
    void on_logout(const std::string& err = {});
    void on_system_sleep() override;
    void on_system_wakeup() override;

    void show_admin_console();
    void show_flash();
    void show_latest_mykolvrane_versions();
    void apply_launcher_flags();
    void apply_cp_flags();
    void toggle_flags_bar();
    void _rerun_cb(bool as_admin);
    void _on_timer();
    void cannot_see_clicked();
    void set_cannot_see_stage(int stage);

    frame::Storage storage;
    std::map<std::string, sw_bundle::BundleOfVersions> flashsoft_bundles;
    kit::UpdateConsole* update_console;
    std::unique_ptr<ServerMonitor> server_ctl;
    ServerRow* server_row = nullptr;
    DriverTbRow* driver_tb_row = nullptr;
    DriversUSBRow* drivers_usb_row = nullptr;
    std::vector<EffectsRow*> effects_rows;
    /// Builds the rows of the plug-ins and system tabs, once (UI thread). Out of sight, they wait
    /// until shortly after the window's first paint, so that the window and its devices show
    /// sooner, unless something needs them before: a software query or its answer, a resumed
    /// command, or their tab showing.
    void build_software_rows();
    kit::Widget* flags_bar;
    /// The two flags dialogs, built when first needed (UI thread): nearly a third of the
    /// window's widgets, which the first showing would otherwise build and polish.
    kit::FlagsDialog* launcher_flags_dlg() const;
    kit::FlagsDialog* cp_flags_dlg() const;
    QSystemTrayIcon* tray_icon = nullptr;
    int _cannot_see_stage = 0;
    int _pending_requests = 0;
    QPointer<kit::Dialog> latest_versions_dlg;
    bool _launcher_update_already_running = false;
    std::mutex _launcher_update_lock;

    // ---- update process (the work itself is the update runner's)
    /// Per entry the device's serial number (or none) and a bundle holding only the version to
    /// install, in installation order.
    using Selection = update::Selection;
    /// The main store's install modes under this window's system.
    update::InstallPolicy install_policy() const;
    /// "install_<type>_mode" of the main store: 0 never, 1 if newer, 2 always.
    int install_mode(const std::string& type) const;
    bool should_be_installed(sw_bundle::SwControl& component, dev::RemoteDevice* device = nullptr);
    /// The device with `serial` among those announced. Off the UI thread it keeps looking for a
    /// while; on the UI thread it looks once.
    std::shared_ptr<dev::RemoteDevice> get_device_obj(const std::string& serial);
    void on_update_btn_pressed();
    /// The row's own "Update" button.
    void on_row_update_pressed(BundleRow* row);
    void _show_update_dialogue(const std::string& headline, std::vector<std::string> reasons,
                               Selection selection);
    void inform_first_install(BundleRow* row);
    /// False when nothing was started (refused elevation, an installation still running).
    bool proceed_to_update(std::vector<std::string> reasons, Selection selection);
    bool proceed_to_update(const std::string& reason, Selection selection);
    /// Worker: installs the selection through the update runner; one success per installed
    /// bundle goes into `result`. `policy` replaces the stored install modes (the flash station's).
    void update_process(Selection& selection, std::vector<bool>* result = nullptr,
                        std::optional<update::InstallPolicy> policy = std::nullopt, bool gate = true);
    /// (success, must reboot).
    std::pair<bool, bool> install_bundle(sw_bundle::BundleOfVersions& bundle, dev::RemoteDevice* device);
    bool _install_component(sw_bundle::SwControl& component, dev::RemoteDevice* device);
    void confirm_install(const std::string& bundle_slug, const std::string& bundle_version,
                         const dev::RemoteDevice* device = nullptr);
    /// The components of `version` that are due, in the order they are installed.
    std::vector<sw_bundle::SwControl*> install_order(sw_bundle::BundleOfComponents& version,
                                                     dev::RemoteDevice* device);
    /// The selection entry of a row's selected version, its elevation reasons added to `reasons`.
    std::optional<update::SelectionEntry> selection_entry(BundleRow* row, const Selection& taken,
                                                          std::vector<std::string>& reasons);
    std::vector<std::string> elevation_reasons(Selection& selection);
    /// "999" and 8 random bytes as a little-endian number; never 13 long, never one of `taken`.
    static std::string no_device_key(const Selection& taken);
    /// Windows: a USB driver below 4.86.0 in the version (the first one decides).
    static bool how_to_page_due(const sw_bundle::BundleOfComponents& version, platform::Os os);
    bool update_thread_alive() const { return m_update_alive; }
    /// The system whose rules apply.
    platform::Os os() const { return m_options.os; }
    /// A repair of the device in its boot loader waits, or looks for its file (UI thread).
    bool repair_planned(const std::string& serial) const;
    /// The device's firmware is being written again (UI thread).
    bool repair_running(const std::string& serial) const;
    /// The device took its firmware and is on its way back into its application (UI thread).
    bool restarting(const std::string& serial) const;
    /// The version of a firmware update that was cut off before the device, which runs its
    /// application, took it; none otherwise (UI thread).
    std::optional<std::string> resume_version(const std::string& serial) const;
    /// The automatic server installation was asked for and has not ended (UI thread).
    bool _server_install_pending = false;
    /// The add-drivers procedure runs (UI thread).
    bool _add_drivers_running = false;
    /// What the update runner asks of the window: the policy (the stored modes unless given),
    /// the devices, the service's confirmation and the checks before firmware.
    update::RunnerServices runner_services(std::optional<update::InstallPolicy> policy = std::nullopt,
                                           bool gate = true);
    /// UI thread, at the first showing: firmware writes that an earlier run began and never ended
    /// go into the history as interrupted.
    void settle_interrupted_firmware();
    /// The text shown while a close or a relaunch waits for a firmware write.
    static constexpr const char* kFirmwareRunning =
        "A firmware update is running. The Launcher closes when it has finished.";
    /// UI thread: runs `then` once no firmware is being written; meanwhile `text` is shown. With
    /// `stop_update` (the window goes) the running update stops after its current component; a
    /// relaunch leaves it running, since the relaunch may be refused (a firmware write after the
    /// current one is refused while the relaunch waits).
    void when_firmware_done(const QString& text, std::function<void()> then, bool stop_update = false);
    /// The "install" resume command: only what the online service offers now is installed.
    void resume_install(const nlohmann::ordered_json& bundles);
    /// The flash tool installs its bundles through `update_process` while the window exists.
    void serve_flash_tool(bool serve);

    /// Any thread; the row work runs on the UI thread.
    void device_found(const std::shared_ptr<dev::RemoteDevice>& device) override;
    void device_lost(const std::shared_ptr<dev::RemoteDevice>& device) override;

    // ---- self-update and add-drivers
    /// Intervals and outside calls of the Launcher's own update and of the add-drivers
    /// procedure; tests shorten and replace them.
    struct UpdateHelpers {
        /// How long the add-drivers procedure waits for its packages.
        double packages_timeout = 7.0;
        /// How often it looks whether its packages are complete.
        double packages_poll = 0.2;
        /// The pause after starting the server.
        double server_settle = 1.0;
        /// The internet check; app::has_internet_connection when empty.
        std::function<bool()> has_internet;
    };
    UpdateHelpers update_helpers;
    /// The self-update's flow goes on from the UI thread after its worker ended.
    std::atomic<bool> m_self_update_continues{false};
    /// UI thread: the self-update ended; a later bundle check may start one.
    void end_self_update();
    /// The Launcher version skipped in this run (guarded by `_launcher_update_lock`).
    std::optional<toolkit::version> _launcher_skip_version;

    /// Worker thread "Self_Update": checks the offered Launcher against the running and the
    /// downloaded one; when it is due, the offer, the download (again in "Self_Update") and its
    /// announcement go on from the UI thread, which ends the self-update.
    void _handle_launcher_bundle(const sw_bundle::BundleOfVersions& bundle);
    /// UI thread: the user's answer to the offer.
    void on_launcher_offer_answered(std::shared_ptr<sw_bundle::BundleOfVersions> bundle,
                                    const toolkit::version& offered, bool skip);
    /// UI thread: the downloaded version is announced and stored for the next start.
    void on_launcher_downloaded(const std::string& version, const std::string& changes);
    /// Worker thread "cannot_see": installs what the chosen device and connection lack. Without
    /// arguments (UI thread only) the add-drivers dialog's choice is taken.
    void cannot_see_main(std::optional<std::string> dev_slug = std::nullopt,
                         std::optional<std::string> conn = std::nullopt);
    /// UI thread: the add-drivers procedure for the dialog's choice, in a new thread "cannot_see".
    void start_cannot_see();
    /// Any thread: the add-drivers procedure in a new thread "cannot_see".
    void start_cannot_see(const std::string& dev_slug, const std::string& conn);
    /// The device slug of a display name, and the connection in its stored form; none for a
    /// name or connection that is not offered.
    static std::optional<std::pair<std::string, std::string>>
    add_drivers_choice(const std::string& device_name, const std::string& connection);
    /// Set when the window shuts down: workers stop waiting for it.
    std::shared_ptr<std::atomic<bool>> _window_gone = std::make_shared<std::atomic<bool>>(false);

protected:
    void closeEvent(QCloseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool m_software_rows_built = false;
    bool m_software_rows_queued = false;
    kit::FlagsDialog* make_flags_dialog(const QString& title, const QString& object_name,
                                        const QString& text) const;
    mutable kit::FlagsDialog* m_launcher_flags_dlg = nullptr;
    mutable kit::FlagsDialog* m_cp_flags_dlg = nullptr;
    void on_device_found(const std::shared_ptr<dev::RemoteDevice>& device);
    void on_device_lost(const std::shared_ptr<dev::RemoteDevice>& device);
    /// The devices that have a row, by serial number, for other threads (written on the UI thread).
    void remember_shown(const std::string& serial, std::shared_ptr<dev::RemoteDevice> device);
    std::shared_ptr<dev::RemoteDevice> shown_device(const std::string& serial) const;
    mutable std::mutex m_shown_lock;
    std::map<std::string, std::shared_ptr<dev::RemoteDevice>> m_shown_devices;
    /// Every service announcing each device, in the order they were found (UI thread).
    std::map<std::string, std::vector<std::shared_ptr<dev::RemoteDevice>>> m_live_services;
    /// Tab goes through the device rows in the order they are shown (UI thread).
    void order_tab_chain();
    bool m_tab_chain_due = false;
    /// The manager server's line above the tabs, once it has stayed away a moment (UI thread).
    void note_server(bool running);
    QTimer m_server_notice_timer;
    void look_at_firmware_of(const dev::RemoteDevice& device);
    /// The row shows `device`, a newer service of its device.
    void follow_service(DeviceRow* row, const std::shared_ptr<dev::RemoteDevice>& device);
    /// The software query of the device row of `serial`, unless one for it went out less than
    /// `device_query_interval_ms` ago: then once when the interval is up, if the row is still there.
    void query_device_updates(const std::string& serial);
    std::map<std::string, double> m_device_queried; ///< serial to when (steady seconds)
    std::map<std::string, bool> m_device_query_waiting;
    void set_loading(const std::optional<std::string>& dev_sn);
    bool deliver_offline(const std::string& slug, const std::string& serial, const UpdatesCallback& callback);
    void start_self_update(const sw_bundle::BundleOfVersions& bundle);
    void shut_down();
    void build_flags();
    void install_shortcuts();

    void start_update_thread(Selection selection, std::optional<update::InstallPolicy> policy = std::nullopt,
                             bool gate = true);
    /// UI thread, after the update thread ended.
    void update_finished();
    /// Automatic repair of devices in their boot loader (UI thread, but `repair_entry`, which reads
    /// files and runs on a worker): the entry that writes the device's firmware again from a
    /// verified file on this computer, or none.
    /// `resume`: the device runs its application and resumes the update it was given: only the
    /// pending record's file will do.
    static std::optional<update::SelectionEntry> repair_entry(const std::string& serial, platform::Os os,
                                                              bool resume = false);
    /// The firmware of the newest bundle the online service offers for the device's row (of the
    /// one with firmware `only`, when given), or none.
    std::optional<update::SelectionEntry>
    offered_repair(const std::string& serial, const std::optional<std::string>& only = std::nullopt);
    /// `announced`: the device was announced in its boot loader; otherwise an installation ended.
    void consider_repair(const std::string& serial, bool announced);
    bool repair_due(const std::string& serial);
    void repair_now(const std::string& serial);
    void start_repair(const std::string& serial, update::SelectionEntry entry);
    void repair_devices_in_boot_mode();
    /// A device running the firmware of a write that was cut off took it: recorded as a success.
    void settle_taken_firmware(const std::string& serial);
    std::string m_repairing;
    void refresh_row_of(const std::string& serial);
    std::map<std::string, int> m_repair_attempts;
    std::set<std::string> m_repair_waiting;
    std::set<std::string> m_restarting;
    bool m_settled = false;
    void ask(const QString& type, const QString& text, kit::MessageOptions options);
    void finish_resume_check(const std::shared_ptr<ResumeCheck>& check);
    /// History record of a component the resumed installation dropped.
    void record_untrusted(const std::string& key, sw_bundle::SwControl& component);

    Options m_options;
    vorn::VornClient* m_client;
    std::thread m_update_thread;
    std::atomic<bool> m_update_alive{false};
    std::atomic<bool> m_stopping{false};
    /// Stops the running update between components.
    std::stop_source m_stop;
    /// Waiting for a firmware write before closing or relaunching.
    bool m_waiting_for_firmware = false;
    std::vector<std::function<void()>> m_after_firmware;
    std::mutex m_notes_lock;
    std::vector<std::string> m_update_notes; // lines the next update run shows first
    QTimer m_bundle_timer;
    QTimer m_tick;
    QTimer m_wakeup;
    toolkit::CallbackId m_login_id, m_logout_id, m_rerun_id;
    bool m_shut_down = false;
};

} // namespace launcher
