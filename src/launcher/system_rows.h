#pragma once
// The rows of the plug-ins and system tabs: the manager server, the Thunderbolt driver, the
// installed USB drivers and one row per effects bundle.
#include "launcher/bundle_rows.h"
#include "launcher/elevator.h"
#include "toolkit/callback_list.h"

#include <memory>
#include <vector>

namespace launcher {

class ServerMonitor;

class ServerRow : public BundleRow {
    Q_OBJECT
public:
    ServerRow(ServerMonitor& monitor, sw_bundle::DriskUpdateI* upd_ui, QWidget* parent = nullptr);
    ~ServerRow() override;
    void refresh() override;

    QLabel* status_lbl;
    QPushButton* restart_btn;
    kit::CheckBox* remote_check;

private:
    ServerMonitor& m_monitor;
    toolkit::CallbackId m_found_id, m_lost_id, m_remote_id;
};

class DriverTbRow : public BundleRow, public Elevator {
    Q_OBJECT
public:
    explicit DriverTbRow(sw_bundle::DriskUpdateI* upd_ui, QWidget* parent = nullptr,
                         std::shared_ptr<sw_bundle::SwControl> component = nullptr);
    void refresh() override;
    void uninstall();
    void store_state() override;
    void restore_state() override;

    QLabel* status_lbl;
    QPushButton* uninstall_btn;

protected:
    void on_version_selected(const QString& text) override;

private:
    std::shared_ptr<sw_bundle::SwControl> m_component;
};

/// Installed USB drivers (not a bundle row): shown only while one is installed.
class DriversUSBRow : public kit::Row, public Elevator {
    Q_OBJECT
public:
    explicit DriversUSBRow(sw_bundle::DriskUpdateI* upd_ui, QWidget* parent = nullptr);
    void refresh();
    void uninstall();
    bool has_newer_bundle() const { return false; }
    void store_state() override;
    void restore_state() override;

    kit::ComboBox* drivers_combo;
    QPushButton* uninstall_btn;

signals:
    /// An uninstall ended; the main window checks for bundles again.
    void uninstalled();

private:
    struct Entry {
        std::string slug;
        std::string name;
        std::shared_ptr<sw_bundle::SwControl> component;
    };
    void uninstall_entry(const Entry& entry);
    sw_bundle::DriskUpdateI* m_ui;
    std::vector<Entry> m_entries;
};

class EffectsRow : public BundleRow, public Elevator {
    Q_OBJECT
public:
    EffectsRow(const std::string& bundle_slug, const std::string& package_slug,
               sw_bundle::DriskUpdateI* upd_ui, QWidget* parent = nullptr);
    void refresh() override;
    void uninstall();
    void store_state() override;
    void restore_state() override;

    QPushButton* uninstall_btn;

protected:
    void on_version_selected(const QString& text) override;

private:
    std::shared_ptr<sw_bundle::SwControl> m_component;
};

} // namespace launcher
