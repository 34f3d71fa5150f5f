#include "launcher/history_page.h"

#include <QDateTime>
#include <QHeaderView>
#include <QSignalBlocker>
#include <QStyle>

#include <algorithm>
#include <cmath>
#include <set>

namespace launcher {

namespace {

const QColor kDanger("#e05a4f");
const QColor kMuted("#9aa1aa");
const QString kNone = QString::fromUtf8("\u2014");
constexpr int kRowHeight = 26;
constexpr int kErrorRowHeight = 20;
const QColor kShade("#1a1d21");

// Tool tips render what looks like markup; the history file is anybody's to write.
QString plain_tip(const QString& text) {
    // The paragraph tag makes Qt treat the tip as rich text, so the text itself must be escaped:
    // "<b>" then appears as typed. The pre-wrap style keeps line breaks and still wraps long
    // lines.
    return "<p style=\"white-space:pre-wrap\">" + text.toHtmlEscaped() + "</p>";
}

QString text_or_none(const std::string& text) {
    return text.empty() ? kNone : QString::fromStdString(text);
}

QString result_text(const std::string& result) {
    if (result == sw_bundle::kResultSuccess)
        return "Success";
    if (result == sw_bundle::kResultFailed)
        return "Failed";
    if (result == sw_bundle::kResultSkipped)
        return "Skipped";
    if (result == sw_bundle::kResultUntrusted)
        return "Not offered";
    if (result == sw_bundle::kResultInterrupted)
        return "Interrupted";
    return QString::fromStdString(result);
}

} // namespace

HistoryPage::HistoryPage(QWidget* parent, std::string history_path)
    : kit::Widget(parent, new kit::VBoxLayout()), m_path(std::move(history_path)) {
    setObjectName("history_page");
    box()->setSpacing(8);
    auto* bar = new kit::Widget(this, new kit::HBoxLayout());
    bar->setObjectName("history_bar");
    bar->box()->setSpacing(8);
    auto* label = new kit::Label("Device", bar);
    m_filter = new kit::ComboBox(bar);
    m_filter->setObjectName("device_filter");
    m_filter->setMinimumWidth(170);
    // Added before the signal is connected, so this first item does not set off a fill() while the
    // table does not exist yet.
    m_filter->addItem(kAllDevices);
    m_empty = new kit::Label("No installations yet", bar);
    m_empty->setObjectName("history_empty");
    bar->addWidget(label);
    bar->addWidget(m_filter);
    bar->addStretch(1);
    bar->addWidget(m_empty);
    addWidget(bar);

    m_table = new QTableWidget(0, ColumnCount, this);
    m_table->setObjectName("history_table");
    m_table->setHorizontalHeaderLabels({"Time", "Device", "Component", "Version", "Result", "Duration"});
    m_table->verticalHeader()->hide();
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::SingleSelection);
    m_table->setShowGrid(false);
    m_table->setWordWrap(false);
    m_table->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_table->verticalHeader()->setDefaultSectionSize(kRowHeight);
    m_table->horizontalHeader()->setHighlightSections(false);
    m_table->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // The last column takes the width left over, so the table fills the page whatever the other
    // columns need.
    m_table->horizontalHeader()->setSectionResizeMode(Duration, QHeaderView::Stretch);
    m_table->horizontalHeader()->setObjectName("history_header");
    // The header was styled when the table made it, before it had its name.
    m_table->horizontalHeader()->style()->unpolish(m_table->horizontalHeader());
    m_table->horizontalHeader()->style()->polish(m_table->horizontalHeader());
    m_table->horizontalHeader()->setMinimumSectionSize(40);
    addWidget(m_table, 1);

    connect(m_filter, QOverload<int>::of(&QComboBox::currentIndexChanged), this, [this] { fill(); });
}

void HistoryPage::refresh() {
    m_records = (m_path.empty() ? sw_bundle::InstallHistory::launcher() : sw_bundle::InstallHistory(m_path))
                    .records();
    std::set<std::string> serials;
    for (const auto& r : m_records)
        if (!r.device.empty())
            serials.insert(r.device);
    const QString chosen = m_filter->currentData().toString();
    {
        const QSignalBlocker quiet(m_filter);
        m_filter->clear();
        m_filter->addItem(kAllDevices);
        for (const auto& serial : serials)
            m_filter->addItem(device_text(serial), QString::fromStdString(serial));
        const int again = m_filter->findData(chosen);
        m_filter->setCurrentIndex(again < 0 ? 0 : again);
    }
    fill();
}

void HistoryPage::fill() {
    const bool all = m_filter->currentIndex() <= 0;
    const std::string device = m_filter->currentData().toString().toStdString();
    m_shown.clear();
    m_rows.clear();
    for (const auto& r : m_records)
        if (all || r.device == device)
            m_shown.push_back(r);
    m_empty->setVisible(m_records.empty());
    m_table->clearSpans();
    int rows = 0;
    for (const auto& r : m_shown)
        rows += r.error.empty() ? 1 : 2;
    m_table->setRowCount(rows);
    int row = 0;
    std::vector<std::pair<int, QTableWidgetItem*>> error_lines; // (row, line)
    for (std::size_t k = 0; k < m_shown.size(); ++k) {
        const auto& record = m_shown[k];
        QStringList texts = cells(record);
        if (!record.device.empty())
            texts[Device] = device_text(record.device);
        const QColor colour = record.failed()                              ? kDanger
                              : record.result == sw_bundle::kResultSkipped ? kMuted
                                                                           : QColor();
        // Every other attempt shaded, with its error line.
        const QBrush shade = k % 2 ? QBrush(kShade) : QBrush();
        m_rows.push_back(row);
        for (int column = 0; column < ColumnCount; ++column) {
            auto* item = new QTableWidgetItem(texts[column]);
            if (colour.isValid())
                item->setForeground(colour);
            item->setBackground(shade);
            if (column == Component)
                item->setToolTip(plain_tip(QString::fromStdString(record.type)));
            else if (column == Time)
                item->setToolTip(plain_tip(QString::fromStdString(record.time)));
            m_table->setItem(row, column, item);
        }
        m_table->setRowHeight(row, kRowHeight);
        ++row;
        if (record.error.empty())
            continue;
        // The error on a line of its own under the attempt, from the device column on.
        const QString error = QString::fromStdString(record.error).simplified();
        auto* line = new QTableWidgetItem();
        line->setData(Qt::UserRole, QString::fromUtf8("\u21b3 ") + error);
        line->setToolTip(plain_tip(error));
        line->setFlags(Qt::ItemIsEnabled);
        line->setForeground(colour.isValid() ? colour : kMuted);
        line->setBackground(shade);
        QFont small = line->font();
        small.setPixelSize(11);
        line->setFont(small);
        auto* blank = new QTableWidgetItem();
        blank->setFlags(Qt::ItemIsEnabled);
        blank->setBackground(shade);
        m_table->setItem(row, Time, blank);
        m_table->setItem(row, Device, line);
        m_table->setSpan(row, Device, 1, ColumnCount - Device);
        m_table->setRowHeight(row, kErrorRowHeight);
        error_lines.emplace_back(row, line);
        ++row;
    }
    // Columns fit the attempts; the error lines get their text once the widths are set.
    m_table->resizeColumnsToContents();
    m_table->setColumnWidth(Component, std::min(m_table->columnWidth(Component), 130));
    for (auto& entry : error_lines)
        entry.second->setText(entry.second->data(Qt::UserRole).toString());
}

QString HistoryPage::device_text(const std::string& serial) const {
    const QString name = m_name ? m_name(serial) : QString();
    const QString plain = QString::fromStdString(serial);
    return name.isEmpty() || name == plain ? plain : name + " (" + plain + ")";
}

// Valid for the current filter only, since fill() rebuilds the map each time.
int HistoryPage::record_row(std::size_t index) const {
    return index < m_rows.size() ? m_rows[index] : -1;
}

QStringList HistoryPage::cells(const sw_bundle::InstallRecord& record) {
    const QDateTime when = QDateTime::fromString(QString::fromStdString(record.time), Qt::ISODate);
    const QString time = when.isValid() ? when.toLocalTime().toString("yyyy-MM-dd HH:mm")
                                        : QString::fromStdString(record.time);
    const QString component =
        record.slug.empty() ? text_or_none(record.type) : QString::fromStdString(record.slug);
    const QString versions = text_or_none(record.version_before) + QString::fromUtf8(" \u2192 ") +
                             text_or_none(record.version_after);
    return {time, text_or_none(record.device), component, versions, result_text(record.result),
            // Nothing ran for a skipped or dropped component.
            record.result == sw_bundle::kResultSkipped || record.result == sw_bundle::kResultUntrusted ||
                    record.result == sw_bundle::kResultInterrupted
                ? kNone
                : duration_text(record.duration)};
}

QString HistoryPage::duration_text(double seconds) {
    if (seconds < 60)
        return QString::number(seconds, 'f', 1) + " s";
    // Rounded to whole seconds before the split, so 119.6 becomes 120 and "2m 00s", not "1m 60s";
    // 125.4 gives "2m 05s". Below a minute one decimal is kept: 12.34 gives "12.3 s".
    const auto whole = static_cast<long long>(std::llround(seconds));
    return QString("%1m %2s").arg(whole / 60).arg(whole % 60, 2, 10, QChar('0'));
}

} // namespace launcher
