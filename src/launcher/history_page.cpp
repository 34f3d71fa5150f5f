#include "launcher/history_page.h"

#include <QDateTime>
#include <QHeaderView>
#include <QSignalBlocker>

#include <cmath>
#include <set>

namespace launcher {

namespace {

const QColor kDanger("#e05a4f");
const QColor kMuted("#9aa1aa");
const QString kNone = QString::fromUtf8("\u2014");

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
    m_table->setHorizontalHeaderLabels({"Time", "Device", "Component", "Version", "Result", "Duration", "Error"});
    m_table->verticalHeader()->hide();
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::SingleSelection);
    m_table->setShowGrid(false);
    m_table->setAlternatingRowColors(true);
    m_table->setWordWrap(false);
    m_table->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_table->verticalHeader()->setDefaultSectionSize(26);
    m_table->horizontalHeader()->setHighlightSections(false);
    m_table->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    m_table->horizontalHeader()->setStretchLastSection(true);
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
    const QString chosen = m_filter->currentText();
    {
        const QSignalBlocker quiet(m_filter);
        m_filter->clear();
        m_filter->addItem(kAllDevices);
        for (const auto& serial : serials)
            m_filter->addItem(QString::fromStdString(serial));
        const int again = m_filter->findText(chosen);
        m_filter->setCurrentIndex(again < 0 ? 0 : again);
    }
    fill();
}

void HistoryPage::fill() {
    const bool all = m_filter->currentIndex() <= 0;
    const std::string device = m_filter->currentText().toStdString();
    m_shown.clear();
    for (const auto& r : m_records)
        if (all || r.device == device)
            m_shown.push_back(r);
    m_empty->setVisible(m_records.empty());
    m_table->setRowCount(static_cast<int>(m_shown.size()));
    for (int row = 0; row < static_cast<int>(m_shown.size()); ++row) {
        const auto& record = m_shown[static_cast<std::size_t>(row)];
        const QStringList texts = cells(record);
        const bool failed = record.failed();
        for (int column = 0; column < ColumnCount; ++column) {
            auto* item = new QTableWidgetItem(texts[column]);
            if (failed)
                item->setForeground(kDanger);
            else if (record.result == sw_bundle::kResultSkipped)
                item->setForeground(kMuted);
            if (column == Component)
                item->setToolTip(QString::fromStdString(record.type));
            else if (column == Error || column == Time)
                item->setToolTip(column == Error ? texts[column] : QString::fromStdString(record.time));
            if (column == Duration)
                item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
            m_table->setItem(row, column, item);
        }
    }
    m_table->resizeColumnsToContents();
}

QStringList HistoryPage::cells(const sw_bundle::InstallRecord& record) {
    const QDateTime when = QDateTime::fromString(QString::fromStdString(record.time), Qt::ISODate);
    const QString time =
        when.isValid() ? when.toLocalTime().toString("yyyy-MM-dd HH:mm:ss") : QString::fromStdString(record.time);
    const QString component = record.slug.empty() ? text_or_none(record.type) : QString::fromStdString(record.slug);
    const QString versions = text_or_none(record.version_before) + QString::fromUtf8(" \u2192 ") +
                             text_or_none(record.version_after);
    // Error texts may hold several lines; a cell shows one.
    QString error = QString::fromStdString(record.error).simplified();
    return {time,
            text_or_none(record.device),
            component,
            versions,
            result_text(record.result),
            duration_text(record.duration),
            error};
}

QString HistoryPage::duration_text(double seconds) {
    if (seconds < 60)
        return QString::number(seconds, 'f', 1) + " s";
    const auto whole = static_cast<long long>(std::llround(seconds));
    return QString("%1 min %2 s").arg(whole / 60).arg(whole % 60, 2, 10, QChar('0'));
}

} // namespace launcher
