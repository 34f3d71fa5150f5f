#pragma once
// The production window: pick a device type, bring its flash software up to date, then flash
// units one after another from the flasher panel.
#include "flash/device_flasher.h"
#include "flash/ui_interface.h"
#include "launcher/kit/dialog.h"
#include "platform/process_starter.h"
#include "sw_bundle/update_ui.h"

#include <QPointer>
#include <QProgressBar>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

namespace launcher {

/// What the flash window takes from the main window and the system; tests put fakes in.
struct FlashWindowServices {
    /// The flash-software bundle of the main window's table ("flashsoft_" and a slug); none
    /// when the table does not hold it.
    std::function<std::optional<sw_bundle::BundleOfVersions>(const std::string& bundle_slug)> flash_bundle;
    /// The versions folder of a device slug's flash software (the station settings live there).
    std::function<std::filesystem::path(const std::string& device_slug)> versions_folder;
    platform::ProcessStarter* starter = nullptr;
    /// Every flash run copies these.
    flash::FlasherServices flasher;

    static FlashWindowServices standalone();
};

/// One unit at a time: serial number, hardware version, RUN.
class FlasherPanel : public QWidget, public flash::UIInterface {
    Q_OBJECT
public:
    FlasherPanel(std::string device_slug, const FlashWindowServices& services, QWidget* parent = nullptr);
    ~FlasherPanel() override;

    bool running() const;
    /// Stops a running run and waits for it.
    void stop_run();

    void set_progress(int percent = -1, const std::string& text = {}) override;
    void show_status(const std::string& text) override;
    void show_logs(const std::string& text) override;
    void show_dialog(const std::string& message) override;

    /// The serial number field's start: id code, ISO week, two-digit year and "??????".
    static QString serial_template(const std::string& id_code, const QDate& today);

private:
    /// The status reads as a failure (in the error colour) or not.
    void mark_failed(bool failed);
    void run();
    void configure_diamond();
    void open_settings();
    /// Waits for the "Flasher" thread, at most `seconds`.
    void join_worker(double seconds);

    std::string m_slug;
    const FlashWindowServices& m_services;
    QLineEdit* m_serial;
    QLineEdit* m_hardware;
    QProgressBar* m_progress;
    QLabel* m_status;
    QPushButton* m_run;
    std::unique_ptr<flash::DeviceFlasher> m_flasher;
    std::thread m_worker;
    std::shared_ptr<std::atomic<bool>> m_worker_done = std::make_shared<std::atomic<bool>>(true);
};

class FlashWindow : public kit::Dialog, public sw_bundle::DriskUpdateI {
    Q_OBJECT
public:
    explicit FlashWindow(QWidget* parent = nullptr,
                         FlashWindowServices services = FlashWindowServices::standalone());
    ~FlashWindow() override;

    FlashWindowServices& services() { return m_services; }
    FlasherPanel* panel() const { return m_panel; }
    bool running() const { return m_panel && m_panel->running(); }
    /// The main window closes: a run still going after a second is stopped.
    void stop_run();

    // The flash software installs through the window.
    void start_progress() override;
    void set_progress(int percent) override;
    void set_progress_label(const std::string& label) override;
    void show_info(const std::string& info) override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void choose(int index);
    void show_panel(const std::string& slug);

    FlashWindowServices m_services;
    kit::ComboBox* m_combo;
    QWidget* m_combo_area = nullptr;
    QWidget* m_update_area = nullptr;
    QProgressBar* m_update_progress = nullptr;
    QLabel* m_update_info = nullptr;
    QPointer<FlasherPanel> m_panel;
    std::thread m_installer;
};

/// Opens the one flash window (or brings it to the front); it deletes itself when closed.
FlashWindow* open_flash_window(QWidget* parent);
/// The main window closes: the flash window's run, if any, gets a second, then is stopped.
void stop_flash_run();

} // namespace launcher
