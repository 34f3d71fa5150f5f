#pragma once
// The base of the Launcher's main window: three tabs of rows, header buttons, and a footer
// with the server status, the status line (which also scrolls the maker's news), a progress
// bar and the update button.
#include "launcher/kit/cannot_see.h"
#include "launcher/kit/dialog.h"
#include "launcher/kit/login_dialog.h"
#include "launcher/kit/update_button.h"
#include "sw_bundle/update_ui.h"

#include <QTimer>

#include <functional>
#include <mutex>
#include <optional>

namespace launcher::kit {

/// A line above the tabs that says what keeps the window from working (the manager server gone,
/// the online service out of reach) and offers what helps, in one button.
class NoticeBar : public Widget {
    Q_OBJECT
public:
    explicit NoticeBar(QWidget* parent = nullptr);
    /// Shows `text`; with `button` a button that runs `action`.
    void set(const QString& text, const QString& button = {}, std::function<void()> action = {});
    void clear();
    QLabel* text_label() const { return m_text; }
    QPushButton* button() const { return m_button; }

private:
    QLabel* m_text;
    QPushButton* m_button;
    std::function<void()> m_action;
};

class MainDialog : public Dialog, public sw_bundle::DriskUpdateI {
    Q_OBJECT
public:
    /// Intervals of the window's timers (tests shorten them) and the news source.
    struct Timing {
        int blink_ms = 500;
        int ticker_ms = 300;
        int news_ms = 900000;
        double status_hold_seconds = 3.0;
        std::function<double()> clock;
        /// Fetches the news text; none when the fetch failed.
        std::function<std::optional<std::string>()> fetch_news;
    };
    static Timing default_timing();

    explicit MainDialog(const QString& title, Timing timing = default_timing());

    /// The newest main window, for questions that belong over it.
    static MainDialog* current();

    /// "devices", "effects" or "system".
    void set_tab(const QString& name);
    QString current_tab() const;
    void add_user_button(LoginClient client);
    /// UI thread: the running icon, or blinking between the two stopped ones.
    void show_server_status(bool on);
    /// Above the tabs: the manager server's state, then the online service's.
    NoticeBar* server_notice = nullptr;
    NoticeBar* online_notice = nullptr;
    void start_news();
    void _animate_button_start(ButtonBGPropery* button);
    void _animate_button_stop(ButtonBGPropery* button);

    // Progress interface, all UI thread.
    void set_progress(int percent) override;
    void set_progress_label(const std::string& label) override;
    void start_progress() override;
    void reset_progress() override;
    void show_info(const std::string& info) override;
    void update_started(const std::string& status = {}) override;
    void update_complete(const std::string& status = {}) override;
    bool must_quit() override { return closing; }

    /// The news ticker's step: what the status line shows next.
    void ticker_step();
    void set_news(const QString& text);
    QString news() const;
    int news_offset() const { return m_offset; }
    QString status_icon_picture() const { return m_status_picture; }

    ButtonBGPropery* devices_btn;
    ButtonBGPropery* effects_btn;
    ButtonBGPropery* system_btn;
    QPushButton* minimize_btn;
    QPushButton* admin_btn;
    QPushButton* user_btn = nullptr;
    LoginButton* login_button = nullptr;
    ListWidget* devices_tab;
    ListWidget* effects_tab;
    ListWidget* system_tab;
    /// Built when first opened.
    BuiltOnUse<CannotSeeDialog> cannot_see_dlg{[this] { return new CannotSeeDialog(this); }};
    CannotSeeDeviceWidget* cannot_see_widget;
    QLabel* status_icon;
    QLabel* status;
    ProgressBar* progress;
    UpdateButton* update_btn;
    bool closing = false;

private:
    void set_status_picture(int number);
    void fetch_news_now();
    void stamp_status(const QString& text);

    Timing m_timing;
    QStackedWidget* m_tabs;
    QTimer m_blink;
    int m_blink_picture = 1;
    QTimer m_ticker;
    QTimer m_news_timer;
    QString m_status_picture;
    mutable std::mutex m_news_mutex;
    QString m_news;
    int m_offset = 0;
    double m_status_shown_at = -1e9;
};

} // namespace launcher::kit
