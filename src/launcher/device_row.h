#pragma once
// A device's row in the devices tab: picture and title, the name the user gives it, the
// control-panel start (or first install), autorun, the offered bundle versions, the device
// information text and, in manufacturing mode, the diagnostics window.
#include "frame/persistent_storage.h"
#include "launcher/bundle_rows.h"
#include "launcher/kit/dialog.h"
#include "toolkit/callback_list.h"

#include <QPointer>

#include <memory>
#include <mutex>

namespace launcher {

/// The device's self-test output.
class DiagUI : public QWidget {
    Q_OBJECT
public:
    explicit DiagUI(std::shared_ptr<dev::RemoteDevice> device, QWidget* parent = nullptr);
    ~DiagUI() override;
    void close();
    QPushButton* run_btn() const { return m_run; }
    QPlainTextEdit* output() const { return m_output; }

private:
    void on_packet(const nlohmann::ordered_json& packet);

    std::shared_ptr<dev::RemoteDevice> m_device;
    toolkit::CallbackId m_packet_id;
    QPushButton* m_run;
    QPlainTextEdit* m_output;
};

/// How the window names a device: the name the user gave it in its row, else its type's name;
/// none when neither is known (the caller shows the serial).
QString device_display_name(const frame::Storage& storage, const std::string& serial);

class DeviceRow : public UpdateButtonedBundleRow {
    Q_OBJECT
public:
    DeviceRow(std::shared_ptr<dev::RemoteDevice> device, frame::Storage storage,
              sw_bundle::DriskUpdateI* upd_ui, QWidget* parent, MainDialog* main_dialog);
    ~DeviceRow() override;

    void refresh() override;
    void launch_panel();
    void update_device();
    void set_launch_enabled(bool enabled, std::optional<double> seconds = std::nullopt,
                            bool launch_update = false);
    void set_serial_info(const std::string& key, nlohmann::ordered_json value);
    void save_serial_info();
    void diag_device();
    /// The text that "Device Info" shows.
    QString device_info_text();
    /// Its controls in reading order: the left column (name, Start, Autorun), then the right
    /// (version, its tick, Device Info, Update).
    std::vector<QWidget*> tab_chain() const;
    /// Some version the online service offers holds a control panel for this computer.
    bool panel_offered() const;
    QString state_text(bool no_panel) const;

    std::shared_ptr<sw_bundle::SwControl> cp_ctl;
    nlohmann::ordered_json serial_info;
    QLineEdit* name_edit;
    /// What a device in its boot loader needs; hidden otherwise.
    QLabel* boot_mode_lbl = nullptr;
    /// Where the device stands: "Firmware 2.5.0 available", "Up to date", "No control panel
    /// offered for this computer", or nothing while that is not known.
    QLabel* state_lbl = nullptr;
    QPushButton* launch_btn;
    QPushButton* diag_btn = nullptr;
    kit::CheckBox* autorun_cb;
    QPointer<DiagUI> diag;
    /// How long a start keeps the button disabled (the picture bounces meanwhile).
    static double launch_block_seconds;

    /// Whether `record` under `key` is a device record holding only its defaults (the serial as
    /// its name, no autorun): it says nothing a missing record does not.
    static bool is_default_record(const std::string& key, const nlohmann::ordered_json& record);
    /// Drops such records from the main store (left by earlier versions, which wrote one for
    /// every device announced); how many. UI thread, at start.
    static std::size_t drop_default_records(frame::PersistentDict& store);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void on_launch_clicked();

    frame::Storage m_storage;
    std::mutex m_lock;
    bool m_launch_update = false;
};

} // namespace launcher
