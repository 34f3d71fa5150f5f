#include "launcher/flash_window.h"

#include "dev/device_catalog.h"
#include "frame/log.h"
#include "frame/settings.h"
#include "frame/threads.h"
#include "launcher/flash_settings_window.h"
#include "launcher/kit/message_dialogs.h"
#include "toolkit/defer.h"
#include "toolkit/ui_thread.h"

#include <QCloseEvent>
#include <QDate>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QStyle>
#include <QVBoxLayout>

#include <chrono>
#include <filesystem>

namespace launcher {

namespace fs = std::filesystem;

namespace {

// First entry of the combo box, so it has index 0, which choose() takes as "no device" and never
// looks up as a slug.
constexpr const char* kNoDevice = "------";
/// The device types a production station flashes.
const std::vector<std::string> kFlashedIdCodes = {"440", "450", "470"};

QLabel* row_label(const QString& text, QWidget* parent) {
    auto* label = new kit::Label(text, parent);
    label->setFixedWidth(120);
    return label;
}

// Reads the station settings from disk at each call, so a run or a tool start uses what is stored
// at that moment. A file that cannot be loaded is logged and replaced by default settings, which
// lets the caller go on.
flash::ProjectSettings station_settings(const FlashWindowServices& services, const std::string& slug) {
    const fs::path path = services.versions_folder(slug) / flash::kSettingsFileName;
    try {
        return flash::ProjectSettings::load(path);
    } catch (const std::exception& e) {
        frame::w("Station settings not read, defaults used:", e.what());
        return {};
    }
}

} // namespace

// Services for a window opened without the main window. The bundle lookup finds nothing here, so
// choose() goes straight to the panel and installs no update.
FlashWindowServices FlashWindowServices::standalone() {
    FlashWindowServices s;
    s.flash_bundle = [](const std::string& bundle_slug) -> std::optional<sw_bundle::BundleOfVersions> {
        frame::w("No bundle table outside the main window:", bundle_slug, "is not looked up");
        return std::nullopt;
    };
    s.versions_folder = flash::flashsoft_versions_folder;
    s.starter = &platform::system_process_starter();
    s.flasher = flash::flasher_services();
    return s;
}

// ---------------------------------------------------------------------------------------------

QString FlasherPanel::serial_template(const std::string& id_code, const QDate& today) {
    return QString("%1%2%3??????")
        .arg(QString::fromStdString(id_code))
        .arg(today.weekNumber(), 2, 10, QChar('0'))
        .arg(today.year() % 100, 2, 10, QChar('0'));
}

// The services are kept by reference, not copied, so the object passed in has to stay valid while
// the panel uses it.
FlasherPanel::FlasherPanel(std::string device_slug, const FlashWindowServices& services, QWidget* parent)
    : QWidget(parent), m_slug(std::move(device_slug)), m_services(services) {
    setObjectName("flasher_panel");
    auto* box = new QVBoxLayout(this);

    auto* top = new QHBoxLayout();
    auto* settings_btn = new kit::SecondaryButton("Settings", this);
    settings_btn->setObjectName("settings_btn");
    auto* diamond_btn = new kit::SecondaryButton("Configure DIAMOND", this);
    diamond_btn->setObjectName("diamond_btn");
    top->addWidget(settings_btn);
    top->addWidget(diamond_btn);
    top->addStretch(1);
    box->addLayout(top);

    const dev::DeviceInfo* info = dev::get_device_info_by_slug(m_slug);
    auto* serial_row = new QHBoxLayout();
    serial_row->addWidget(row_label("Serial Number", this));
    // A slug the catalog does not know gives an empty id code; the field then starts with the week
    // instead of failing.
    m_serial = new kit::LineEdit(serial_template(info ? info->id_code : "", QDate::currentDate()), this);
    m_serial->setObjectName("serial_edit");
    serial_row->addWidget(m_serial);
    box->addLayout(serial_row);

    auto* hardware_row = new QHBoxLayout();
    hardware_row->addWidget(row_label("Hardware version", this));
    m_hardware = new kit::LineEdit(this);
    m_hardware->setObjectName("hardware_edit");
    hardware_row->addWidget(m_hardware);
    box->addLayout(hardware_row);

    m_progress = new QProgressBar(this);
    m_progress->setObjectName("flash_progress");
    m_progress->setTextVisible(false);
    m_progress->setRange(0, 100);
    m_progress->setValue(0);
    box->addWidget(m_progress);
    m_status = new kit::Label(this);
    m_status->setObjectName("flash_status");
    m_status->setWordWrap(true);
    box->addWidget(m_status, 1);

    auto* bottom = new QHBoxLayout();
    bottom->addStretch(1);
    m_run = new kit::Button("RUN", this);
    m_run->setObjectName("run_btn");
    bottom->addWidget(m_run);
    box->addLayout(bottom);

    connect(m_run, &QPushButton::clicked, this, [this] { run(); });
    connect(settings_btn, &QPushButton::clicked, this, [this] { open_settings(); });
    connect(diamond_btn, &QPushButton::clicked, this, [this] { configure_diamond(); });
}

// The worker thread uses the flasher this panel owns, and destroying a std::thread that is still
// joinable ends the program, so the run is stopped and joined first.
FlasherPanel::~FlasherPanel() {
    stop_run();
}

// The flag starts as true, turns false just before the thread starts and true again once execute()
// has returned. A finished thread can therefore still be waiting for its join while this gives
// false.
bool FlasherPanel::running() const {
    return !m_worker_done->load();
}

// The stop request has to come before the join: the join has no time limit and would otherwise
// last until the run ended by itself. With no flasher or no thread the matching step is skipped,
// so calling this twice does no harm.
void FlasherPanel::stop_run() {
    if (m_flasher)
        m_flasher->stop_execution();
    if (m_worker.joinable())
        m_worker.join();
}

// std::thread has no join with a time limit, so the done flag is polled until the deadline and the
// join follows only when the flag is set. On a timeout the thread stays joinable, and a later
// run() or stop_run() joins it.
void FlasherPanel::join_worker(double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!m_worker_done->load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    if (m_worker_done->load() && m_worker.joinable())
        m_worker.join();
}

void FlasherPanel::run() {
    if (running())
        return;
    if (m_worker.joinable())
        m_worker.join();
    try {
        m_flasher = std::make_unique<flash::DeviceFlasher>(
            m_slug, m_serial->text().trimmed().toStdString(), m_hardware->text().trimmed().toStdString(),
            station_settings(m_services, m_slug), this, m_services.flasher);
    } catch (const std::exception& e) {
        m_status->setText(QString::fromStdString(e.what()));
        mark_failed(true);
        return;
    }
    m_run->setEnabled(false);
    m_status->clear();
    m_worker_done->store(false);
    flash::DeviceFlasher* flasher = m_flasher.get();
    auto done = m_worker_done;
    m_worker = frame::start_thread("Flasher", [flasher, done] {
        flasher->execute();
        done->store(true);
    });
}

void FlasherPanel::set_progress(int percent, const std::string& text) {
    if (toolkit::ui_thread().reroute(this, [this, percent, text] { set_progress(percent, text); }))
        return;
    if (percent == -1) {
        m_progress->setRange(0, 0);
    } else {
        m_progress->setRange(0, 100);
        m_progress->setValue(percent);
    }
    const bool failed = text.find("FAILED") != std::string::npos;
    if (percent == 100) {
        join_worker(1.0);
        m_run->setEnabled(true);
        // The end of a failed run is no full bar: it reads as done.
        if (failed)
            m_progress->setValue(0);
    }
    m_status->setText(QString::fromStdString(text));
    mark_failed(failed);
}

void FlasherPanel::mark_failed(bool failed) {
    if (m_status->property("failed").toBool() == failed)
        return;
    m_status->setProperty("failed", failed);
    // The style sheet's colour follows the property once the label is polished again.
    m_status->style()->unpolish(m_status);
    m_status->style()->polish(m_status);
}

void FlasherPanel::show_status(const std::string& text) {
    if (toolkit::ui_thread().reroute(this, [this, text] { show_status(text); }))
        return;
    m_status->setText(QString::fromStdString(text));
}

void FlasherPanel::show_logs(const std::string&) {}

void FlasherPanel::show_dialog(const std::string& message) {
    if (toolkit::ui_thread().reroute(this, [this, message] { show_dialog(message); }))
        return;
    auto* box = new QMessageBox(QMessageBox::Information, "Manual operation", QString::fromStdString(message),
                                QMessageBox::Ok, this);
    box->setObjectName("manual_dialog");
    box->setStyleSheet("QWidget{background: #afafaf;}");
    box->setWindowModality(Qt::ApplicationModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setFixedSize(400, 200);
    // However it is closed, the waiting step goes on.
    connect(box, &QDialog::finished, [] {
        try {
            toolkit::get_defer_channel(flash::kManualChannel)->put("done");
        } catch (const std::exception& e) {
            frame::e("Manual step answer lost:", e.what());
        }
    });
    // open() returns at once and keeps the UI thread's event loop free. The answer reaches the
    // waiting step through the channel, not through a return value.
    box->open();
}

// Starts the programmer from the tool folder in the station settings as a detached process, which
// does not count as a run. If it cannot start, the reason goes to the log and the status line.
void FlasherPanel::configure_diamond() {
    const auto settings = station_settings(m_services, m_slug);
    const std::string program = (fs::path(settings.tool_folder("LatticeFPGA")) / "programmer.exe").string();
    std::string error;
    if (!m_services.starter->start_detached(program, {}, &error)) {
        frame::e("Cannot start", program, ":", error);
        m_status->setText(QString::fromStdString("Cannot start " + program + ": " + error));
    }
}

void FlasherPanel::open_settings() {
    // The parent is the top-level window, not the panel, so the settings stay open when another
    // device type replaces the panel.
    auto* settings = new FlashSettingsWindow(m_slug, m_services.versions_folder(m_slug), window());
    settings->setAttribute(Qt::WA_DeleteOnClose);
    settings->show();
}

// ---------------------------------------------------------------------------------------------

FlashWindow::FlashWindow(QWidget* parent, FlashWindowServices services)
    : kit::Dialog(":P", parent), m_services(std::move(services)) {
    setObjectName("flash_window");
    m_combo = new kit::ComboBox(this);
    m_combo->setObjectName("device_combo");
    m_combo->addItem(kNoDevice);
    for (const auto& [slug, name] : dev::get_slug_name_dict_for_devices(kFlashedIdCodes))
        m_combo->addItem(QString::fromStdString(slug));
    // Kept off the window's edges, as the panel below is.
    m_combo_area = new QWidget(this);
    auto* combo_box = new QVBoxLayout(m_combo_area);
    combo_box->setContentsMargins(12, 10, 12, 0);
    combo_box->addWidget(m_combo);
    addWidget(m_combo_area);
    addStretch(1);
    resize(480, 360);
    connect(m_combo, qOverload<int>(&QComboBox::currentIndexChanged), this,
            [this](int index) { choose(index); });
}

FlashWindow::~FlashWindow() {
    // The installer reports into this window, so the window has to wait for it. This blocks until
    // the installation ends, as nothing here tells it to stop.
    if (m_installer.joinable())
        m_installer.join();
}

void FlashWindow::stop_run() {
    if (!running())
        return;
    // Gives a run that is nearly done up to one second, checked every 10 ms, then has the panel
    // request a stop and join. A run that ended in time is joined by the same call.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (m_panel)
        m_panel->stop_run();
}

void FlashWindow::closeEvent(QCloseEvent* event) {
    // An ignored close leaves the window as it was; letting it through would delete the window and
    // its panel in the middle of a run.
    if (running()) {
        frame::w("The flash window stays open while a unit is flashed");
        event->ignore();
        return;
    }
    kit::Dialog::closeEvent(event);
}

void FlashWindow::choose(int index) {
    if (index <= 0) {
        if (m_panel)
            m_panel->setEnabled(false);
        return;
    }
    const std::string slug = m_combo->itemText(index).toStdString();
    if (settingskit::truthy(settingskit::settings().get_or("NONETWORK", false))) {
        show_panel(slug);
        return;
    }
    auto bundle = m_services.flash_bundle(flash::flashsoft_folder_name(slug));
    if (!bundle) {
        frame::w("No flash software bundle", flash::flashsoft_folder_name(slug));
        show_panel(slug);
        return;
    }
    if (bundle->version_installed() == bundle->version_latest() || m_installer.joinable()) {
        show_panel(slug);
        return;
    }
    m_update_area = new QWidget(this);
    m_update_area->setObjectName("update_area");
    auto* box = new QVBoxLayout(m_update_area);
    m_update_progress = new QProgressBar(m_update_area);
    m_update_progress->setObjectName("update_progress");
    m_update_progress->setTextVisible(false);
    m_update_info = new kit::Label(m_update_area);
    m_update_info->setObjectName("update_info");
    box->addWidget(m_update_progress);
    box->addWidget(m_update_info);
    insertWidget(kit::Dialog::box()->indexOf(m_combo_area) + 1, m_update_area);
    auto shared = std::make_shared<sw_bundle::BundleOfVersions>(std::move(*bundle));
    m_installer = frame::start_thread("Flashsoft_Update", [this, shared, slug] {
        try {
            for (auto& component : shared->get_latest_bc_version().components)
                if (!component->install(nullptr, *this))
                    frame::e("Flash software component not installed:", component->to_string());
        } catch (const std::exception& e) {
            frame::e("Flash software update failed:", e.what());
        }
        toolkit::ui_thread().reroute(this, [this, slug] {
            if (m_installer.joinable())
                m_installer.join();
            show_panel(slug);
        });
    });
}

void FlashWindow::show_panel(const std::string& slug) {
    if (toolkit::ui_thread().reroute(this, [this, slug] { show_panel(slug); }))
        return;
    if (m_update_area) {
        removeWidget(m_update_area);
        m_update_area->deleteLater();
        m_update_area = nullptr;
        m_update_progress = nullptr;
        m_update_info = nullptr;
    }
    if (m_panel) {
        if (m_panel->running()) {
            frame::w("A unit is being flashed; the device type stays");
            return;
        }
        removeWidget(m_panel);
        delete m_panel;
    }
    m_panel = new FlasherPanel(slug, m_services, this);
    insertWidget(box()->indexOf(m_combo_area) + 1, m_panel, 1);
    m_panel->setEnabled(true);
}

void FlashWindow::start_progress() {
    if (toolkit::ui_thread().reroute(this, [this] { start_progress(); }))
        return;
    // The bar is gone once show_panel() has removed the update area, even if the installer still
    // reports, so late calls do nothing.
    if (m_update_progress)
        m_update_progress->setRange(0, 100);
}

void FlashWindow::set_progress(int percent) {
    if (toolkit::ui_thread().reroute(this, [this, percent] { set_progress(percent); }))
        return;
    if (m_update_progress)
        m_update_progress->setValue(percent);
}

void FlashWindow::set_progress_label(const std::string& label) {
    show_info(label);
}

void FlashWindow::show_info(const std::string& info) {
    if (toolkit::ui_thread().reroute(this, [this, info] { show_info(info); }))
        return;
    if (m_update_info)
        m_update_info->setText(QString::fromStdString(info));
}

namespace {
// The pointer turns null by itself when the window is deleted on closing, so the next open makes a
// new one.
QPointer<FlashWindow> g_flash_window;
}

// The parent counts only when a window is created; an existing window keeps the one it has.
FlashWindow* open_flash_window(QWidget* parent) {
    QPointer<FlashWindow>& window = g_flash_window;
    if (!window) {
        window = new FlashWindow(parent);
        window->setAttribute(Qt::WA_DeleteOnClose);
    }
    window->show();
    return window;
}

void stop_flash_run() {
    if (g_flash_window)
        g_flash_window->stop_run();
}

} // namespace launcher
