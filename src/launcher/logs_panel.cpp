#include "launcher/logs_panel.h"

#include "frame/errors.h"
#include "frame/locations.h"
#include "frame/log.h"
#include "frame/resources.h"
#include "frame/settings.h"
#include "launcher/kit/seams.h"
#include "launcher/log_export.h"
#include "net/beacon_browser.h"
#include "platform/raw_file.h"
#include "vorn/urls.h"

#include <QDir>
#include <QFileDialog>
#include <QHeaderView>
#include <QListWidget>
#include <QMenu>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTreeView>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <utility>

namespace fs = std::filesystem;

namespace launcher {

namespace {

// Bytes kept from the end of what is shown: when they differ on the next refresh the file was
// trimmed (and may have grown past its old size again), so it is read whole.
constexpr std::size_t kTailBytes = 64;

// Bytes read at most per look at a log: the Launcher's own stay far below (they are trimmed at
// 1 MB), and a huge file planted in the shared folder is not taken into memory whole.
constexpr std::uint64_t kMaxReadBytes = 16u << 20;

// At most `limit` bytes from `from` on; the file may grow meanwhile. Only a regular file is
// read, never through a link, and a FIFO planted there does not hold the window.
std::string read_range(const std::string& path, std::uint64_t from, std::uint64_t limit = UINT64_MAX) {
    platform::RawFile file;
    if (!file.open_read(path))
        throw frame::KolvraneError("Cannot open " + path);
    const std::int64_t size = file.size();
    if (size < 0)
        throw frame::KolvraneError("Cannot size " + path);
    const auto end = static_cast<std::uint64_t>(size);
    const std::uint64_t want = std::min({end > from ? end - from : 0, limit, kMaxReadBytes});
    std::string data;
    if (!file.read_at(data, static_cast<std::int64_t>(from), static_cast<std::int64_t>(want)))
        throw frame::KolvraneError("Cannot read " + path);
    return data;
}

// Entries that are not unsigned numbers are ignored. The keys are compared with m_file as plain
// strings, so they must be spelled like the path show_log builds, or the size hides nothing.
LogsPanel::HideMap startup_sizes_setting() {
    LogsPanel::HideMap sizes;
    const auto value = settingskit::settings().get_or("logs_sizes_at_startup", nullptr);
    if (value.is_object())
        for (const auto& [path, size] : value.items())
            if (size.is_number_unsigned())
                sizes[path] = size.get<std::uint64_t>();
    return sizes;
}

} // namespace

// Works byte by byte, so text appended in pieces looks the same as text loaded whole, even if a
// piece ends inside a multi-byte character. A UTF-8 "é", bytes C3 A9, appears as \xc3\xa9;
// carriage returns are dropped and tabs become a visible \t.
QString log_bytes_to_text(const char* data, std::size_t size) {
    static const char hex[] = "0123456789abcdef";
    QString text;
    text.reserve(static_cast<int>(size));
    for (std::size_t k = 0; k < size; ++k) {
        const auto c = static_cast<unsigned char>(data[k]);
        if (c >= 0x20 && c < 0x7f)
            text += QChar(c);
        else if (c == '\n')
            text += QChar('\n');
        else if (c == '\r')
            continue;
        else if (c == '\t')
            text += QLatin1String("\\t");
        else {
            const char escaped[] = {'\\', 'x', hex[c >> 4], hex[c & 15], 0};
            text += QLatin1String(escaped);
        }
    }
    return text;
}

Highlighter::Highlighter(QTextDocument* document) : QSyntaxHighlighter(document) {
    m_format.setForeground(Qt::white);
    m_format.setBackground(Qt::black);
}

// The text is a case-sensitive regular expression, so a dot matches any character. rehighlight()
// runs highlightBlock over the whole document, which also removes the marks of the previous
// pattern.
void Highlighter::set_pattern(const QString& pattern) {
    m_pattern = QRegExp(pattern, Qt::CaseSensitive, QRegExp::RegExp);
    rehighlight();
}

void Highlighter::highlightBlock(const QString& text) {
    // A half-typed expression such as "(" is invalid and simply marks nothing.
    if (m_pattern.isEmpty() || !m_pattern.isValid())
        return;
    int pos = 0;
    while (pos <= text.size()) {
        pos = m_pattern.indexIn(text, pos);
        if (pos < 0)
            break;
        const int length = m_pattern.matchedLength();
        if (length > 0)
            setFormat(pos, length, m_format);
        // A pattern can match nothing at all: "a*" on "baa" has length 0 at position 0. Moving on
        // by at least one character keeps the loop from staying there forever.
        pos += std::max(length, 1);
    }
}

// m_hide is copied from m_startup_sizes, so it has to be declared after it in the class. The check
// box is set before its signal is connected; its checked state therefore agrees with this starting
// m_hide without causing a refresh.
LogsPanel::LogsPanel(QWidget* parent, std::string log_folder, std::optional<HideMap> startup_sizes)
    : LogsDialog("Logs", parent),
      m_folder(log_folder.empty() ? frame::locations().kolvrane_log_folder : std::move(log_folder)),
      m_startup_sizes(startup_sizes ? std::move(*startup_sizes) : startup_sizes_setting()),
      m_hide(m_startup_sizes) {
    m_search = new kit::LineEdit(header());
    m_search->setObjectName("search_box");
    m_search->setPlaceholderText("Search");
    central()->addWidget(m_search);

    m_send = new kit::Button("Send to Kolvrane Support", footer());
    m_save = new kit::Button("Save", footer());
    m_last_session = new kit::CheckBox("Last Session", footer());
    m_last_session->setChecked(true);
    m_clear = new kit::Button("Clear", footer());
    footer()->addStretch(4);
    footer()->addWidget(m_send);
    footer()->addStretch(1);
    footer()->addWidget(m_save);
    footer()->addStretch(1);
    footer()->addWidget(m_last_session);
    footer()->addStretch(1);
    footer()->addWidget(m_clear);
    footer()->addStretch(1);

    // Otherwise each append to a growing log would be kept as an undo step.
    right()->document()->setUndoRedoEnabled(false);
    m_highlighter = new Highlighter(right()->document());
    build_file_list();

    m_timer.setInterval(100);
    connect(&m_timer, &QTimer::timeout, this, &LogsPanel::refresh);
    connect(m_search, &QLineEdit::textChanged, this, &LogsPanel::on_search);
    connect(right()->verticalScrollBar(), &QScrollBar::valueChanged, this, &LogsPanel::on_scrolled);
    right()->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(right(), &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        // context_menu hands over ownership, and exec() returns only once the menu is closed, so
        // it can be deleted right after.
        QMenu* menu = context_menu();
        menu->exec(right()->viewport()->mapToGlobal(pos));
        delete menu;
    });
    connect(m_last_session, &QCheckBox::toggled, this, [this](bool on) {
        // Either way the whole map is replaced, which also undoes earlier uses of Clear for all
        // files.
        m_hide = on ? m_startup_sizes : HideMap{};
        m_reload = true;
        refresh();
    });
    connect(m_clear, &QPushButton::clicked, this, [this] {
        if (m_file.empty())
            return;
        std::error_code ec;
        const auto size = fs::file_size(m_file, ec);
        if (ec) {
            frame::e("Cannot size", m_file, ec.message());
            return;
        }
        // The file itself is untouched: only the display start moves to its present end. At 5000
        // bytes the reload reads from offset 5000 and shows nothing until more is written.
        // m_startup_sizes keeps its value, so toggling Last Session brings text back.
        m_hide[m_file] = size;
        m_reload = true;
        refresh();
    });
    connect(m_save, &QPushButton::clicked, this, &LogsPanel::save);
    connect(m_send, &QPushButton::clicked, this, &LogsPanel::send_to_support);
}

// The timer does not list the folder again, so a log created after this ran is missing from the
// list.
void LogsPanel::build_file_list() {
    std::error_code ec;
    for (fs::directory_iterator it(m_folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.ends_with(".txt"))
            continue;
        auto* item = new QListWidgetItem(QString::fromStdString(name), left());
        item->setTextAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        m_items[item->text()] = item;
    }
    if (ec)
        frame::e("Cannot list the log folder", m_folder, ec.message());
    connect(left(), &QListWidget::itemClicked, this,
            [this](QListWidgetItem* item) { show_log(item->text()); });
}

void LogsPanel::show() {
    LogsDialog::show();
    show_log("kolvranelauncher.txt");
}

void LogsPanel::show_log(const QString& name) {
    const QIcon play(QString::fromStdString(frame::resource({"images", "play.png"})));
    const QIcon play_on(QString::fromStdString(frame::resource({"images", "play_on.png"})));
    for (auto& [item_name, item] : m_items)
        item->setIcon(item_name == name ? play_on : play);
    m_file = (fs::path(m_folder) / name.toStdString()).string();
    std::error_code ec;
    // Sized before load reads it: bytes written in between then show up as a size change on the
    // next tick. Sizing afterwards could take them as already shown.
    m_size = fs::file_size(m_file, ec);
    if (ec)
        m_size = 0;
    m_reload = false; // loaded here
    load();
    m_timer.start();
}

std::uint64_t LogsPanel::hide_offset() const {
    auto it = m_hide.find(m_file);
    return it == m_hide.end() ? 0 : it->second;
}

// Replaces the displayed text with everything from the hide offset on, and sets m_shown and m_tail
// together, since refresh relies on the tail ending exactly at m_shown. If the offset lies past
// the end of the file, the text is empty and m_shown exceeds the file size, which sends a later
// size change through follow_trim.
void LogsPanel::load() {
    ++m_full_loads;
    const std::uint64_t from = hide_offset();
    std::string data;
    try {
        data = read_range(m_file, from);
    } catch (const std::exception& e) {
        frame::e("Cannot read the log", e.what());
        return; // the text stays as last loaded
    }
    m_shown = from + data.size();
    // With 1000 bytes this keeps those from 936 on; with fewer than 64 it keeps them all.
    m_tail = data.substr(data.size() - std::min(data.size(), kTailBytes));
    set_text(log_bytes_to_text(data.data(), data.size()));
}

// `from` must be the current m_shown, because the new tail is cut from the old tail joined with
// the new bytes. After 10 new bytes a full tail loses its first 10 and stays 64 long.
void LogsPanel::append(std::uint64_t from) {
    const std::string data = read_range(m_file, from);
    if (data.empty())
        return;
    m_shown = from + data.size();
    const std::string joined = m_tail + data;
    m_tail = joined.substr(joined.size() - std::min(joined.size(), kTailBytes));
    QScrollBar* bar = right()->verticalScrollBar();
    m_programmatic_scroll = true;
    // Inserting through a separate cursor adds only the new text; setPlainText would rebuild the
    // document and drop the reader's selection.
    QTextCursor cursor(right()->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(log_bytes_to_text(data.data(), data.size()));
    if (m_scroll_to_bottom)
        bar->setValue(bar->maximum());
    m_programmatic_scroll = false;
}

// The position is read first because replacing the text can move the bar. The flag makes
// on_scrolled ignore such moves, which would otherwise look like the reader leaving the bottom and
// stop the view from following the log.
void LogsPanel::set_text(const QString& text) {
    QScrollBar* bar = right()->verticalScrollBar();
    const int position = bar->value();
    m_programmatic_scroll = true;
    right()->setPlainText(text);
    bar->setValue(m_scroll_to_bottom ? bar->maximum() : position);
    m_programmatic_scroll = false;
}

void LogsPanel::refresh() {
    if (m_file.empty())
        return;
    std::error_code ec;
    const std::uint64_t size = fs::file_size(m_file, ec);
    if (ec) {
        frame::e("Cannot size the log", m_file, ec.message());
        return;
    }
    if (size == m_size && !m_reload)
        return;
    m_size = size;
    // The flag is cleared before loading, so one request causes one full load even when the size
    // has not changed.
    if (std::exchange(m_reload, false)) {
        load();
        return;
    }
    try {
        // Only appended bytes are read, unless the end shown last is no longer where it was.
        bool appended = size >= m_shown;
        // The tail never exceeds the bytes before m_shown, so the subtraction cannot wrap. With
        // m_shown at 1000 and a full tail, bytes 936 to 999 must still be the same; with an empty
        // tail the size alone decides.
        if (appended && !m_tail.empty())
            appended = read_range(m_file, m_shown - m_tail.size(), m_tail.size()) == m_tail;
        if (!appended) {
            // Has to come before load, which starts reading at the offset corrected here.
            follow_trim(size);
            load();
            return;
        }
        // The sizes can be equal when the last load already read past the size noted before it;
        // then there is nothing to add.
        if (size > m_shown)
            append(m_shown);
    } catch (const std::exception& e) {
        frame::e("Cannot read the log", e.what());
    }
}

void LogsPanel::follow_trim(std::uint64_t size) {
    // The log dropped its older half: the bytes hidden so far moved towards the start by as much
    // as the bytes shown last did. Without that the hidden part would reach past the end of the
    // file and a session that goes on writing would show nothing.
    const std::string now = m_tail.empty() ? std::string() : read_range(m_file, 0);
    // Where the tail now ends tells how far the content moved. If m_shown was 10000 and the
    // 64-byte tail is found at 4936, it ends at 5000 and the shift is 5000: a hide offset of 7000
    // becomes 2000, and one of 3000 becomes 0.
    const auto at = m_tail.empty() ? std::string::npos : now.rfind(m_tail);
    // Both maps are corrected, or switching Last Session off and on would bring back an offset
    // from before the trim.
    for (HideMap* map : {&m_hide, &m_startup_sizes}) {
        auto it = map->find(m_file);
        if (it == map->end())
            continue;
        if (at != std::string::npos) {
            const std::uint64_t shift = m_shown - (at + m_tail.size());
            // Without a match the shift is unknown: an offset still inside the file is kept, and
            // one past its end falls back to 0 in the branch below.
            it->second = it->second > shift ? it->second - shift : 0;
        } else if (it->second > size) {
            it->second = 0;
        }
    }
}

void LogsPanel::on_scrolled(int value) {
    if (m_programmatic_scroll)
        return;
    QScrollBar* bar = right()->verticalScrollBar();
    // A bar without a range is always at its maximum and says nothing about the reader's wish, so
    // the earlier choice stays. Otherwise leaving the bottom stops the following and returning to
    // it resumes it.
    if (bar->maximum() > bar->minimum())
        m_scroll_to_bottom = value == bar->maximum();
}

// Highlighting changes at once; the full reload waits for the next timer tick.
void LogsPanel::on_search(const QString& text) {
    m_highlighter->set_pattern(text);
    m_reload = true;
}

QMenu* LogsPanel::context_menu() {
    QMenu* menu = right()->createStandardContextMenu();
    const QString selection = right()->textCursor().selectedText();
    if (!selection.isEmpty()) {
        menu->addSeparator();
        QAction* search = menu->addAction(QString("Search \"%1\"").arg(selection));
        // The selection is captured by value, and setting the search box leads through textChanged
        // to on_search, so it is used as a regular expression like typed text.
        connect(search, &QAction::triggered, this, [this, selection] { m_search->setText(selection); });
    }
    return menu;
}

void LogsPanel::save() {
    QString path;
    if (auto answer = kit::Answers::instance().next_file())
        path = *answer;
    else
        path = ask_save_path();
    if (path.isEmpty())
        return;
    // The user is told either way: a save that failed silently reads as done.
    if (save_to(path))
        show_msg_i("The logs were saved to " + path.toHtmlEscaped() + ".");
    else
        show_msg_e("The logs could not be saved (" + QString::fromStdString(m_save_error).toHtmlEscaped() +
                   "). Choose another folder and press Save again.");
}

QString LogsPanel::ask_save_path() {
    QFileDialog dialog(this, "Select logs export location", QDir::home().filePath("Desktop"), "*.zip");
    dialog.setObjectName("save_logs_dialog");
    // The toolkit's own dialog, which the style sheet reaches (a native one would not match).
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setDefaultSuffix("zip");
    dialog.selectFile("Logs.zip");
    dialog.setViewMode(QFileDialog::Detail);
    // Whole dates, not "1 Jan 2…8:59:11".
    for (auto* view : dialog.findChildren<QTreeView*>())
        view->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    dialog.resize(720, 460);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    return dialog.selectedFiles().front();
}

bool LogsPanel::save_to(const QString& path) {
    try {
        write_logs_zip(m_folder, path.toStdString(), {history_extra(m_history_path)});
        frame::i("Logs saved to", path.toStdString());
        m_save_error.clear();
        return true;
    } catch (const std::exception& e) {
        frame::e("Cannot save the logs:", e.what());
        m_save_error = e.what();
        return false;
    }
}

void LogsPanel::send_to_support() {
    // The button stays disabled until the result has been reported, so a second click cannot start
    // another upload meanwhile.
    m_send->setEnabled(false);
    bool sent = false;
    {
        QTemporaryDir folder;
        const std::string archive = QDir(folder.path()).filePath("logs.zip").toStdString();
        try {
            // Checked inside the try so that a missing folder ends like a failed archive or
            // upload: logged, with `sent` still false and the error message shown.
            if (!folder.isValid())
                throw frame::KolvraneError("Cannot create a temporary folder");
            write_logs_zip(m_folder, archive, {history_extra(m_history_path)});
            // A browser or upload address set on the panel takes precedence over the shared
            // browser and the standard address.
            net::BeaconBrowser& browser = m_browser ? *m_browser : net::BeaconBrowser::instance();
            const auto serials = announced_serials(browser.found_services());
            sent = upload_logs(m_upload_url.empty() ? vorn::url(vorn::URLs::USERLOGS) : m_upload_url, archive,
                               serials);
        } catch (const std::exception& e) {
            frame::e("Cannot send the logs:", e.what());
        }
    } // the archive and its folder go here
    if (sent)
        show_msg_w("Logs were successfully sent to Kolvrane Support.");
    else
        show_msg_e("Something went wrong while sending logs.");
    m_send->setEnabled(true);
}

} // namespace launcher
