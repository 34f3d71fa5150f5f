#pragma once
// The settings console's "History" page: every installation attempt, newest first, with a
// filter by device. Failed attempts stand out in the kit's danger colour.
#include "launcher/kit/widgets.h"
#include "sw_bundle/install_history.h"

#include <QTableWidget>

#include <string>
#include <vector>

namespace launcher {

class HistoryPage : public kit::Widget {
    Q_OBJECT
public:
    enum Column { Time, Device, Component, Versions, Result, Duration, Error, ColumnCount };
    static constexpr const char* kAllDevices = "All devices";

    /// `history_path` empty: the Launcher's history.
    explicit HistoryPage(QWidget* parent = nullptr, std::string history_path = {});

    /// Reads the history again and shows it under the current filter.
    void refresh();
    QTableWidget* table() const { return m_table; }
    kit::ComboBox* device_filter() const { return m_filter; }
    /// The records shown, top to bottom.
    const std::vector<sw_bundle::InstallRecord>& shown() const { return m_shown; }

    /// The texts of a record's cells: time in local time, "—" for what is missing.
    static QStringList cells(const sw_bundle::InstallRecord& record);
    static QString duration_text(double seconds);

private:
    void fill();

    std::string m_path;
    kit::ComboBox* m_filter;
    QLabel* m_empty;
    QTableWidget* m_table;
    std::vector<sw_bundle::InstallRecord> m_records;
    std::vector<sw_bundle::InstallRecord> m_shown;
};

} // namespace launcher
