#pragma once
// The log viewer: the log files of the maker's programs on this computer, followed while they
// grow. A refresh reads only the bytes appended since the last one; the whole file is read
// again only when it was trimmed or the shown part changed (file, filters, search).
#include "launcher/kit/console_bases.h"

#include <QRegExp>
#include <QSyntaxHighlighter>
#include <QTextCharFormat>
#include <QTimer>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace net {
class BeaconBrowser;
}
class QMenu;
class QListWidgetItem;

namespace launcher {

/// The viewer's text for log bytes: printable ASCII stays, CR is dropped, LF becomes a line
/// break, a tab shows as "\t" and every other byte as "\x" with two lower-case hex digits.
QString log_bytes_to_text(const char* data, std::size_t size);

/// Marks every match of an expression (classic syntax) white on black. A match of length 0
/// moves the search on by one character, so every expression ends.
class Highlighter : public QSyntaxHighlighter {
    Q_OBJECT
public:
    explicit Highlighter(QTextDocument* document);
    /// Empty or invalid: no marks. Re-marks the whole document.
    void set_pattern(const QString& pattern);
    const QRegExp& pattern() const { return m_pattern; }

protected:
    void highlightBlock(const QString& text) override;

private:
    QRegExp m_pattern;
    QTextCharFormat m_format;
};

class LogsPanel : public kit::LogsDialog {
    Q_OBJECT
public:
    using HideMap = std::map<std::string, std::uint64_t>;

    /// `log_folder`: the maker's log folder when empty; `startup_sizes`: the setting
    /// "logs_sizes_at_startup" when none is given.
    explicit LogsPanel(QWidget* parent = nullptr, std::string log_folder = {},
                       std::optional<HideMap> startup_sizes = std::nullopt);

    /// Shows the dialog and the Launcher's own log.
    void show();
    /// Shows the log folder's file `name` and follows it.
    void show_log(const QString& name);

    /// The context menu of the text pane (the caller owns it).
    QMenu* context_menu();

    QLineEdit* search_box() const { return m_search; }
    QPushButton* send_btn() const { return m_send; }
    QPushButton* save_btn() const { return m_save; }
    QPushButton* clear_btn() const { return m_clear; }
    QCheckBox* last_session_cb() const { return m_last_session; }
    Highlighter* highlighter() const { return m_highlighter; }
    const std::string& log_folder() const { return m_folder; }
    const std::string& shown_file() const { return m_file; }
    const HideMap& hide_map() const { return m_hide; }
    bool scroll_to_bottom() const { return m_scroll_to_bottom; }
    /// Whole-file loads so far (appends not counted).
    int full_loads() const { return m_full_loads; }

    /// Runs one refresh now (the timer does it every 100 ms).
    void refresh();
    /// Save as ZIP to `path` (no dialog); false on failure (logged).
    bool save_to(const QString& path);
    /// The save dialog of "Save"; empty when the user cancelled.
    QString ask_save_path();
    /// The support upload; the service's address is `USERLOGS` unless set here (tests).
    void send_to_support();
    void set_upload_url(std::string url) { m_upload_url = std::move(url); }
    /// The browser whose services give the upload's serial numbers; the process's when unset.
    void set_browser(net::BeaconBrowser* browser) { m_browser = browser; }
    /// The installation history the archives carry; the Launcher's when unset.
    void set_history_path(std::string path) { m_history_path = std::move(path); }

private:
    void build_file_list();
    void load();
    void append(std::uint64_t from);
    void follow_trim(std::uint64_t size);
    void set_text(const QString& text);
    void save();
    void on_search(const QString& text);
    void on_scrolled(int value);
    std::uint64_t hide_offset() const;

    std::string m_folder;
    HideMap m_startup_sizes;
    HideMap m_hide;
    std::string m_file;
    std::uint64_t m_size = 0;  ///< file size at the last refresh
    std::uint64_t m_shown = 0; ///< bytes of the file up to which the text is shown
    std::string m_tail;        ///< the last bytes shown: a trim that regrew the file shows in them
    bool m_reload = false;
    bool m_scroll_to_bottom = true;
    bool m_programmatic_scroll = false;
    int m_full_loads = 0;
    std::string m_upload_url;
    net::BeaconBrowser* m_browser = nullptr;
    std::string m_history_path;

    QLineEdit* m_search;
    QPushButton* m_send;
    std::string m_save_error; ///< why the last save failed
    QPushButton* m_save;
    QCheckBox* m_last_session;
    QPushButton* m_clear;
    Highlighter* m_highlighter;
    QTimer m_timer;
    std::map<QString, QListWidgetItem*> m_items;
};

} // namespace launcher
