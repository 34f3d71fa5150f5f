#pragma once
// The settings console: options passed to the control panels, the log viewer, the install
// modes per kind of component, and a page listing every manager server on the network with
// the status text it broadcasts.
#include "frame/persistent_storage.h"
#include "launcher/history_page.h"
#include "launcher/kit/console_bases.h"
#include "launcher/logs_panel.h" // held through QPointer, which needs the whole type
#include "net/admin_client.h"
#include "net/beacon_browser.h"

#include <QPointer>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace launcher {

/// "Advanced": the hidden options widget with one install-mode row per kind of component.
class AdvancedSettings : public kit::Widget {
    Q_OBJECT
public:
    static constexpr int kDefaultMode = 1; ///< "If newer"

    AdvancedSettings(frame::Storage storage, QWidget* parent = nullptr);
    QPushButton* advanced_btn() const { return m_button; }
    kit::Widget* options() const { return m_options; }
    /// The drop-down of a main-store key ("install_firmware_mode", ...), or none.
    kit::ComboBox* combo(const std::string& key) const;
    /// The label text of each row, in order ("Update firmware", ...).
    QStringList row_labels() const;

private:
    frame::Storage m_storage;
    QPushButton* m_button;
    kit::Widget* m_options;
    std::map<std::string, kit::ComboBox*> m_combos;
};

/// One server of the network page.
class NetworkEntry : public kit::Box {
    Q_OBJECT
public:
    NetworkEntry(net::ServiceInfo service, bool local, std::uint64_t id, QWidget* parent = nullptr);
    const net::ServiceInfo service;
    const bool local;
    const std::uint64_t id;
    std::unique_ptr<net::AdminClient> client;
    QLabel* label;
};

struct AdminConsoleOptions {
    /// The beacon browser whose admin services are listed; the process's when null.
    net::BeaconBrowser* browser = nullptr;
    /// Whether a server runs on this computer; by its address when empty.
    std::function<bool(const net::ServiceInfo&)> is_local;
    net::AdminClientOptions client_options;
    /// The installation history shown on the "History" page; the Launcher's when empty.
    std::string history_path;
};

class AdminConsole : public kit::AdminDialog, public net::BeaconServiceListener {
    Q_OBJECT
public:
    using Options = AdminConsoleOptions;

    explicit AdminConsole(frame::Storage storage, QWidget* parent = nullptr, Options options = {});
    ~AdminConsole() override;

    /// Begins listing the admin services of the network; `stop` ends it and empties the page.
    void start();
    void stop();
    bool started() const { return m_started; }

    // Beacon callbacks; any thread.
    void add_service(const net::ServiceInfo& info) override;
    void remove_service(const net::ServiceInfo& info) override;

    /// The log viewer, made on first use.
    LogsPanel* show_logs();
    LogsPanel* logs_panel() const { return m_logs; }

    kit::CheckBox* animations_cb() const { return m_animations_cb; }
    kit::CheckBox* draggable_area_cb() const { return m_draggable_area_cb; }
    QPushButton* view_logs_btn() const { return m_view_logs; }
    AdvancedSettings* advanced() const { return m_advanced; }
    HistoryPage* history() const { return m_history; }
    /// The entries of the network page, top to bottom.
    std::vector<NetworkEntry*> entries() const;

    /// The status text as the page shows it: "<p>contents</p>" with line breaks as "<br>"
    /// (a run of two or more as "<br><br>"), after "<b>This computer</b>" for a local server.
    static QString status_html(const QString& contents, bool local);

private:
    void on_notification(std::uint64_t id, const nlohmann::ordered_json& message);
    void on_disconnected(std::uint64_t id);
    void take_out(NetworkEntry* entry);
    void showEvent(QShowEvent* event) override;

    frame::Storage m_storage;
    Options m_options;
    bool m_started = false;
    std::uint64_t m_next_id = 1;
    std::map<std::uint64_t, NetworkEntry*> m_entries;
    kit::CheckBox* m_animations_cb;
    kit::CheckBox* m_draggable_area_cb;
    QPushButton* m_view_logs;
    AdvancedSettings* m_advanced;
    HistoryPage* m_history;
    QPointer<LogsPanel> m_logs;
};

/// Shows the settings console of `parent`'s window, made on first use with the main store.
AdminConsole* open_admin_console(QWidget* parent);

} // namespace launcher
