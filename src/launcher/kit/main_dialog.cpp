#include "launcher/kit/main_dialog.h"

#include "frame/log.h"
#include "frame/resources.h"
#include "launcher/kit/seams.h"
#include "toolkit/markup.h"
#include "toolkit/ui_thread.h"
#include "vorn/urls.h"
#include "vorn/vorn_requester.h"

#include <QCursor>
#include <QDateTime>

#include <chrono>
#include <memory>
#include <thread>

namespace launcher::kit {

namespace {
// Holds the window constructed last, and reads as null once that window is destroyed, so callers
// of current() must check for null.
QPointer<MainDialog>& newest() {
    static QPointer<MainDialog> window;
    return window;
}

std::optional<std::string> fetch_news_from_service() {
    static std::mutex mutex;
    static std::unique_ptr<vorn::VornRequester> requester;
    // Held through the whole request, so overlapping fetches wait for one another and share the
    // single requester, which is built on the first call.
    std::lock_guard lock(mutex);
    if (!requester)
        requester = std::make_unique<vorn::VornRequester>("LauncherNews", 4.0, 1);
    frame::i("REQUEST " + vorn::url(vorn::URLs::NEWS));
    try {
        const auto response = requester->plain_request(vorn::URLs::NEWS).get(10.0);
        // Thrown into the handler below, so a bad status ends like a network error: a warning and
        // no text. What throws before the try, such as building the requester, goes to the caller,
        // whose worker thread catches it.
        if (response.status != 200)
            throw frame::KolvraneError("HTTP " + std::to_string(response.status));
        return response.body;
    } catch (const std::exception& ex) {
        frame::w("News request failed:", ex.what());
        return std::nullopt;
    }
}
} // namespace

MainDialog::Timing MainDialog::default_timing() {
    Timing t;
    // Seconds on a steady clock have no meaning as a time of day, only as differences, and they do
    // not jump when the system time is changed.
    t.clock = [] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
    t.fetch_news = fetch_news_from_service;
    return t;
}

MainDialog* MainDialog::current() {
    return newest();
}

MainDialog::MainDialog(const QString& title, Timing timing)
    : Dialog(title, nullptr), m_timing(std::move(timing)) {
    setObjectName("main_dialog");
    newest() = this;
    if (!m_timing.clock)
        m_timing.clock = default_timing().clock;
    setMinimumSize(960, 640);
    icon()->setPixmap(launcher_icon());
    setWindowIcon(
        icon_read_when_drawn(QString::fromStdString(frame::resource({"icons", "launcher_256.png"}))));

    devices_btn = new ButtonBGPropery("Devices", header());
    devices_btn->setObjectName("devices_btn");
    effects_btn = new ButtonBGPropery("Plug-ins", header());
    effects_btn->setObjectName("effects_btn");
    system_btn = new ButtonBGPropery("System", header());
    system_btn->setObjectName("system_btn");
    bool first = true;
    for (ButtonBGPropery* b : {devices_btn, effects_btn, system_btn}) {
        if (!first) {
            auto* sep = new QLabel("|", header());
            sep->setObjectName("sep");
            central()->addWidget(sep);
        }
        first = false;
        central()->addWidget(b);
    }
    auto* minimize = new Button(QString(), header());
    minimize->setObjectName("minimize_btn");
    minimize->setToolTip("Minimize");
    minimize->set_pictures(icon_file("minimize.png"), icon_file("minimize_hover.png"));
    minimize_btn = minimize;
    auto* admin = new Button(QString(), header());
    admin->setObjectName("admin_btn");
    admin->setToolTip("Settings");
    admin->set_pictures(icon_file("admin.png"), icon_file("admin_hover.png"));
    admin_btn = admin;
    right()->addWidget(minimize_btn);
    right()->addWidget(admin_btn);
    connect(minimize_btn, &QPushButton::clicked, this, &QWidget::showMinimized);

    m_tabs = new StackedWidget(this);
    m_tabs->setObjectName("tabs");
    devices_tab = new ListWidget(m_tabs);
    devices_tab->setObjectName("devices_tab");
    effects_tab = new ListWidget(m_tabs);
    effects_tab->setObjectName("effects_tab");
    system_tab = new ListWidget(m_tabs);
    system_tab->setObjectName("system_tab");
    m_tabs->addWidget(devices_tab);
    m_tabs->addWidget(effects_tab);
    m_tabs->addWidget(system_tab);
    cannot_see_widget = new CannotSeeDeviceWidget();
    cannot_see_widget->set_text("Not seeing your device?");
    devices_tab->add_row(cannot_see_widget);
    server_notice = new NoticeBar(this);
    server_notice->setObjectName("server_notice");
    online_notice = new NoticeBar(this);
    online_notice->setObjectName("online_notice");
    addWidget(server_notice);
    addWidget(online_notice);
    addWidget(m_tabs, 1);

    Widget* footer = add_footer();
    status_icon = new QLabel(footer);
    status_icon->setObjectName("status_icon");
    status_icon->setFixedSize(16, 16);
    status_icon->setToolTip("Manager server");
    status = new QLabel(footer);
    status->setObjectName("status");
    status->setTextFormat(Qt::RichText);
    status->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
    connect(status, &QLabel::linkActivated, this, [](const QString& link) { open_url(link); });
    progress = new ProgressBar(footer);
    progress->setObjectName("progress");
    progress->setFixedWidth(220);
    update_btn = new UpdateButton("update", footer);
    update_btn->setObjectName("update_btn");
    footer->addWidget(status_icon, 0, Qt::AlignVCenter);
    footer->addSpacing(10);
    footer->addWidget(status, 1);
    footer->addSpacing(10);
    footer->addWidget(progress, 0, Qt::AlignVCenter);
    footer->addSpacing(16);
    footer->addWidget(update_btn, 0, Qt::AlignVCenter);
    footer->addSpacing(20);

    connect(devices_btn, &QPushButton::clicked, this, [this] { set_tab("devices"); });
    connect(effects_btn, &QPushButton::clicked, this, [this] { set_tab("effects"); });
    connect(system_btn, &QPushButton::clicked, this, [this] { set_tab("system"); });
    m_blink.setInterval(m_timing.blink_ms);
    connect(&m_blink, &QTimer::timeout, this, [this] {
        set_status_picture(m_blink_picture);
        m_blink_picture = m_blink_picture == 1 ? 2 : 1;
    });
    m_ticker.setInterval(m_timing.ticker_ms);
    connect(&m_ticker, &QTimer::timeout, this, &MainDialog::ticker_step);
    m_news_timer.setInterval(m_timing.news_ms);
    connect(&m_news_timer, &QTimer::timeout, this, &MainDialog::fetch_news_now);
    set_tab("devices");
    // The rows of the other tabs are built after the window shows; they are styled when their
    // tab is first chosen.
    polish_when_first_shown(effects_tab);
    polish_when_first_shown(system_tab);
    show_server_status(false);
    bring_to_front();
}

NoticeBar::NoticeBar(QWidget* parent) : Widget(parent, new HBoxLayout()) {
    setAttribute(Qt::WA_StyledBackground);
    box()->setContentsMargins(20, 8, 20, 8);
    box()->setSpacing(16);
    m_text = new QLabel(this);
    m_text->setObjectName("notice_text");
    m_text->setTextFormat(Qt::PlainText);
    m_text->setWordWrap(true);
    m_button = new SecondaryButton(QString(), this);
    m_button->setObjectName("notice_btn");
    addWidget(m_text, 1);
    addWidget(m_button, 0, Qt::AlignVCenter);
    connect(m_button, &QPushButton::clicked, this, [this] {
        if (m_action)
            m_action();
    });
    hide();
}

void NoticeBar::set(const QString& text, const QString& button, std::function<void()> action) {
    m_text->setText(text);
    m_button->setText(button);
    m_button->setVisible(!button.isEmpty());
    m_action = std::move(action);
    show();
}

void NoticeBar::clear() {
    m_action = {};
    hide();
}

// The button of the chosen tab is disabled and the other two are enabled. A name that matches no
// tab leaves the page as it is and enables all three.
void MainDialog::set_tab(const QString& name) {
    const std::pair<QString, ListWidget*> tabs[] = {
        {"devices", devices_tab}, {"effects", effects_tab}, {"system", system_tab}};
    ButtonBGPropery* buttons[] = {devices_btn, effects_btn, system_btn};
    for (int k = 0; k < 3; ++k) {
        const bool chosen = tabs[k].first == name;
        if (chosen) {
            QWidget* focus = focusWidget();
            // Determined before the page changes, so that choosing the tab that is already open
            // does not take the focus from a field in it.
            const bool inside = focus && tabs[k].second->isAncestorOf(focus);
            polish_now(tabs[k].second); // styled before it is laid out for showing
            m_tabs->setCurrentWidget(tabs[k].second);
            // The focus goes to the shown list, not on to whatever field follows the hidden tab
            // or the tab's button (disabled below): a drop-down there would light up as chosen.
            if (!inside)
                tabs[k].second->setFocus(Qt::OtherFocusReason);
        }
        buttons[k]->setEnabled(!chosen);
    }
}

QString MainDialog::current_tab() const {
    QWidget* w = m_tabs->currentWidget();
    return w == devices_tab ? "devices" : w == effects_tab ? "effects" : "system";
}

void MainDialog::add_user_button(LoginClient client) {
    login_button = new LoginButton(std::move(client), this);
    user_btn = login_button->button();
    // The index counts what right() already holds, the minimize and settings buttons among it, so
    // adding or removing an item there shifts the account button.
    right()->insertWidget(3, login_button);
}

void MainDialog::set_status_picture(int number) {
    m_status_picture =
        QString::fromStdString(frame::resource({"images", "server_status", std::to_string(number) + ".png"}));
    status_icon->setStyleSheet(QString("border-image: url('%1');").arg(m_status_picture));
}

void MainDialog::show_server_status(bool on) {
    if (toolkit::ui_thread().reroute(this, [this, on] { show_server_status(on); }))
        return;
    // The dot alone says little: its tip says what it means and what to do.
    status_icon->setToolTip(on ? QStringLiteral("Manager server: connected")
                               : QStringLiteral("Manager server: not reachable. Devices appear again when it "
                                                "runs; the System tab can restart it."));
    if (on) {
        m_blink.stop();
        set_status_picture(3);
    } else if (!m_blink.isActive()) {
        m_blink_picture = 1;
        set_status_picture(1);
        m_blink_picture = 2;
        m_blink.start();
    }
}

void MainDialog::_animate_button_start(ButtonBGPropery* button) {
    if (button->animation()->state() != QAbstractAnimation::Running)
        button->animation()->start();
}

// Stopping leaves the colour wherever the animation had got to, so it is set back to black by
// hand.
void MainDialog::_animate_button_stop(ButtonBGPropery* button) {
    button->animation()->stop();
    button->set_bgcolor(QColor(0, 0, 0));
}

// The time stamp is what keeps ticker_step from overwriting the text. It has no lock, so this must
// run on the UI thread.
void MainDialog::stamp_status(const QString& text) {
    status->setText(text);
    m_status_shown_at = m_timing.clock();
}

// The text is captured by value because the queued call runs after the caller's string may be
// gone. An empty text is ignored: the old one stays and its hold is not renewed.
void MainDialog::show_info(const std::string& info) {
    if (toolkit::ui_thread().reroute(this, [this, info] { show_info(info); }))
        return;
    if (!info.empty())
        stamp_status(QString::fromStdString(info));
}

void MainDialog::set_progress(int percent) {
    if (toolkit::ui_thread().reroute(this, [this, percent] { set_progress(percent); }))
        return;
    progress->setValue(percent);
}

void MainDialog::set_progress_label(const std::string& label) {
    if (toolkit::ui_thread().reroute(this, [this, label] { set_progress_label(label); }))
        return;
    progress->setText(QString::fromStdString(label));
}

void MainDialog::start_progress() {
    reset_progress();
}

void MainDialog::reset_progress() {
    if (toolkit::ui_thread().reroute(this, [this] { reset_progress(); }))
        return;
    progress->setValue(0);
    progress->setText({});
}

void MainDialog::update_started(const std::string& status_text) {
    show_info(status_text);
}

void MainDialog::update_complete(const std::string& status_text) {
    show_info(status_text);
}

void MainDialog::set_news(const QString& text) {
    std::lock_guard lock(m_news_mutex);
    m_news = text;
}

// Returns a copy taken under the lock, so the caller can work on it while another thread stores
// new text.
QString MainDialog::news() const {
    std::lock_guard lock(m_news_mutex);
    return m_news;
}

// The first fetch is made directly because the timer fires only after a full interval.
void MainDialog::start_news() {
    fetch_news_now();
    m_news_timer.start();
    m_ticker.start();
}

void MainDialog::fetch_news_now() {
    auto fetch = m_timing.fetch_news;
    if (!fetch)
        return;
    // The worker only carries this pointer; it is tested in the task on the UI thread, where the
    // window is also destroyed, so it cannot vanish between the test and its use.
    QPointer<MainDialog> self(this);
    std::thread([self, fetch] {
        std::optional<std::string> text;
        // An exception must not leave the thread's function, as that would end the process. The
        // text then stays unset and counts as a failed fetch.
        try {
            text = fetch();
        } catch (...) {
            toolkit::log_current_failure("news");
        }
        toolkit::ui_thread().enqueue_task([self, text] {
            if (!self)
                return;
            if (text) {
                const QString news = QString::fromStdString(*text).trimmed();
                frame::i("NEWS: " + news.toStdString());
                self->set_news(news);
            }
            // With fewer than four characters ticker_step returns early and would leave the last
            // scrolled text standing, so it is cleared here. After a failed fetch the earlier news
            // is still stored, and the ticker puts it back once any hold is over.
            if (!text || self->news().size() < 4)
                self->status->clear();
        });
    }).detach();
}

void MainDialog::ticker_step() {
    // With a hold of 5 seconds and a message stamped at 100, a step at 104 returns and one at 105
    // goes on to the news.
    if (m_timing.clock() - m_status_shown_at < m_timing.status_hold_seconds)
        return;
    const std::string html = news().toStdString();
    if (html.size() < 4)
        return;
    const std::string shown = toolkit::extract_html_substring(html, static_cast<std::size_t>(m_offset));
    // The text stands still under the mouse so that a link in it can be clicked, and does not
    // advance while nobody can see it.
    if (status->isVisible() && !status->underMouse()) {
        const std::string rest = toolkit::remove_markup(shown);
        // Counted without markup and in characters instead of UTF-8 bytes. If only "<b>x</b>" is
        // left, the visible rest has size 1: it is still shown in this step, and the next one
        // starts over at offset 0. The same test brings back an offset that has run past the end
        // of shorter news.
        if (QString::fromStdString(rest).size() <= 1)
            m_offset = 0;
        else
            ++m_offset;
    }
    status->setText(QString::fromStdString(shown));
}

} // namespace launcher::kit
