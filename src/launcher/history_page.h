#pragma once
// The settings console's "History" page: every installation attempt, newest first, with a
// filter by device. Failed attempts stand out in the kit's danger colour.
#include "launcher/kit/widgets.h"
#include "sw_bundle/install_history.h"

#include <QTableWidget>

#include <functional>
#include <string>
#include <vector>

namespace launcher {

class HistoryPage : public kit::Widget {
    Q_OBJECT
public:
    /// An attempt's row; its error, when it has one, is on the row below, from Device on.
    enum Column { Time, Device, Component, Versions, Result, Duration, ColumnCount };
    static constexpr const char* kAllDevices = "All devices";

    /// `history_path` empty: the Launcher's history.
    explicit HistoryPage(QWidget* parent = nullptr, std::string history_path = {});

    /// Reads the history again and shows it under the current filter.
    void refresh();
    /// How a device is named in the table and the filter (the serial when not set).
    void set_device_names(std::function<QString(const std::string& serial)> name) {
        m_name = std::move(name);
    }
    QTableWidget* table() const { return m_table; }
    kit::ComboBox* device_filter() const { return m_filter; }
    /// The records shown, top to bottom.
    const std::vector<sw_bundle::InstallRecord>& shown() const { return m_shown; }

    /// The table row of the `index`th shown record; -1 beyond them.
    int record_row(std::size_t index) const;
    /// The texts of a record's cells (its error aside): time in local time, "—" for what is missing.
    static QStringList cells(const sw_bundle::InstallRecord& record);
    static QString duration_text(double seconds);

private:
    void fill();
    QString device_text(const std::string& serial) const;
    std::function<QString(const std::string&)> m_name;

    std::string m_path;
    kit::ComboBox* m_filter;
    QLabel* m_empty;
    QTableWidget* m_table;
    std::vector<sw_bundle::InstallRecord> m_records;
    std::vector<sw_bundle::InstallRecord> m_shown;
    std::vector<int> m_rows; ///< table row of each shown record
};

} // namespace launcher
