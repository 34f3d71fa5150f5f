/*
 * Lets the user log in and out through a dialog of three stacked pages, opened from a small
 * account button that also shows the current email. Requests go one way and results another: login
 * and logout run on detached worker threads, and the client's events later switch the page or the
 * label. Those events may arrive on any thread, so each handler passes through on_ui before it
 * touches a widget. Dialog and button each subscribe on their own and unsubscribe in their
 * destructors.
 */
#include "launcher/kit/login_dialog.h"

#include "frame/locations.h"
#include "frame/log.h"
#include "launcher/kit/seams.h"
#include "toolkit/ui_thread.h"
#include "vorn/vorn_client.h"

#include <QKeyEvent>

#include <thread>

namespace launcher::kit {

// The result holds pointers into the client and lambdas that refer to it, so the client must
// outlive every copy, including the copies held by running worker threads and those the
// destructors below use to disconnect.
LoginClient LoginClient::of(vorn::VornClient& client) {
    LoginClient c;
    c.ev_login = &client.ev_login;
    c.ev_logout = &client.ev_logout;
    c.ev_failed = &client.ev_failed;
    c.login = [&client](const std::string& user, const std::string& password) {
        client.login(user, password);
    };
    c.logout = [&client] { client.logout(); };
    c.email = [&client] { return client.auth().email(); };
    return c;
}

namespace {
/// Runs `f` on the UI thread: now when called there, later otherwise (dropped with `context`).
template <class F> void on_ui(QObject* context, F f) {
    // A true result means the call has been handed to the UI thread, so running f here too would
    // do the work twice and on the wrong thread.
    if (!toolkit::ui_thread().reroute(context, f))
        f();
}

QLabel* centred(const QString& text, QWidget* parent, const char* name = nullptr) {
    auto* label = new QLabel(text, parent);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    if (name)
        label->setObjectName(name);
    return label;
}
} // namespace

LoginDialog::LoginDialog(LoginClient client, const QString& title_text, QWidget* parent)
    : Dialog(title_text, parent), m_client(std::move(client)) {
    setObjectName("login_dialog");
    setFixedSize(420, 430);
    title()->hide();
    // Empties the central section. Index 0 is taken each time because the remaining items move
    // down; deleting a layout item does not delete its widget, which would stay visible as a child
    // of the header if it were not hidden.
    while (QLayoutItem* item = central()->takeAt(0)) {
        if (item->widget())
            item->widget()->hide();
        delete item;
    }
    connect(close_btn(), &QPushButton::clicked, this, &QWidget::hide);

    m_pages = new StackedWidget(this);
    // Login page.
    auto* login_page = new Widget(m_pages);
    login_page->setObjectName("login_page");
    login_page->addStretch(1);
    login_page->addWidget(centred("Please Login", login_page, "big_label"));
    login_page->addStretch(1);
    auto* form = new FormLayout();
    form->setSpacing(22);
    form->setContentsMargins(60, 30, 60, 30);
    m_email = new LineEdit(login_page);
    m_email->setPlaceholderText("Email");
    m_password = new LineEdit(login_page);
    m_password->setPlaceholderText("Password");
    m_password->setEchoMode(QLineEdit::Password);
    m_login = new SecondaryButton("Login", login_page);
    m_login->setObjectName("login_btn");
    form->addRow(m_email);
    form->addRow(m_password);
    form->addRow(m_login);
    login_page->addLayout(form);
    // The click handler keeps the url pointer and not a copy of the text, so it must point to
    // storage that lasts as long as the page, such as a constant.
    const auto link_line = [login_page](const QString& text, const QString& button, const char* url) {
        auto* line = new HBoxLayout();
        auto* label = new QLabel(text, login_page);
        label->setObjectName("small_label");
        auto* link = new SecondaryTextButton(button, login_page);
        QObject::connect(link, &QPushButton::clicked, login_page, [url] { open_url(url); });
        line->addStretch(1);
        line->addWidget(label);
        line->addWidget(link);
        line->addStretch(1);
        login_page->addLayout(line);
    };
    link_line("If you don't have an account visit our website to ", "Register",
              frame::endpoints::sign_up_page);
    login_page->addSpacing(6);
    link_line("Forgot password? ", "Reset here", frame::endpoints::password_reset_page);
    login_page->addStretch(1);

    // Logged-in page.
    auto* logged_page = new Widget(m_pages);
    logged_page->setObjectName("logged_in_page");
    logged_page->addStretch(1);
    m_logged_in = centred(QString(), logged_page, "logged_in_label");
    logged_page->addWidget(m_logged_in);
    logged_page->addSpacing(30);
    auto* buttons = new HBoxLayout();
    buttons->setSpacing(12);
    m_close = new Button("Close", logged_page);
    m_close->setObjectName("ok_btn");
    m_logout = new Button("Logout", logged_page);
    m_logout->setObjectName("cancel_btn");
    buttons->addStretch(1);
    buttons->addWidget(m_close);
    buttons->addWidget(m_logout);
    buttons->addStretch(1);
    logged_page->addLayout(buttons);
    logged_page->addStretch(1);

    // Failure page.
    auto* failure_page = new Widget(m_pages);
    failure_page->setObjectName("failure_page");
    failure_page->box()->setContentsMargins(40, 0, 40, 0);
    failure_page->addStretch(1);
    m_failure = centred(QString(), failure_page, "failure_label");
    failure_page->addWidget(m_failure);
    failure_page->addSpacing(30);
    m_failure_ok = new Button("OK", failure_page);
    m_failure_ok->setObjectName("ok_btn");
    failure_page->addWidget(m_failure_ok, 0, Qt::AlignHCenter);
    failure_page->addStretch(1);

    // The order matters: on_logout, on_login and on_failed select these pages by the indexes 0, 1
    // and 2.
    m_pages->addWidget(login_page);
    m_pages->addWidget(logged_page);
    m_pages->addWidget(failure_page);
    addWidget(m_pages, 1);

    connect(m_login, &QPushButton::clicked, this, &LoginDialog::do_login);
    // Return submits only when both fields are filled. Going through click() keeps one path to
    // do_login and does nothing while the button is disabled.
    connect(m_password, &QLineEdit::returnPressed, this, [this] {
        if (!m_email->text().isEmpty() && !m_password->text().isEmpty())
            m_login->click();
    });
    connect(m_close, &QPushButton::clicked, this, &QWidget::hide);
    connect(m_logout, &QPushButton::clicked, this, [this] {
        // The function is copied so that the worker never reaches into the dialog, which may be
        // destroyed while the call is still blocking.
        auto logout = m_client.logout;
        if (logout)
            std::thread([logout] {
                // An exception that left the thread's function would end the whole process, so it
                // is logged here instead.
                try {
                    logout();
                } catch (...) {
                    toolkit::log_current_failure("logout");
                }
            }).detach();
    });
    // Goes back to the page that was open before the failure, or to the login page if none was
    // recorded.
    connect(m_failure_ok, &QPushButton::clicked, this,
            [this] { m_pages->setCurrentWidget(m_return_page ? m_return_page : m_pages->widget(0)); });

    if (m_client.ev_login)
        m_login_id = m_client.ev_login->connect([this] { on_ui(this, [this] { on_login(); }); });
    if (m_client.ev_logout)
        m_logout_id = m_client.ev_logout->connect([this] { on_ui(this, [this] { on_logout(); }); });
    if (m_client.ev_failed)
        m_failed_id = m_client.ev_failed->connect(
            [this](const std::string& reason) { on_ui(this, [this, reason] { on_failed(reason); }); });
}

// The client's lists hold callbacks that capture this dialog, so they must be removed before it
// goes. An id is used only if its list was there to connect to.
LoginDialog::~LoginDialog() {
    if (m_client.ev_login)
        m_client.ev_login->disconnect(m_login_id);
    if (m_client.ev_logout)
        m_client.ev_logout->disconnect(m_logout_id);
    if (m_client.ev_failed)
        m_client.ev_failed->disconnect(m_failed_id);
}

// This hides the base version and is not virtual, so the email field gets the focus only when the
// call is made through a LoginDialog pointer, as LoginButton does.
void LoginDialog::show() {
    Dialog::show();
    m_email->setFocus();
}

void LoginDialog::do_login() {
    const std::string user = m_email->text().toStdString();
    const std::string password = m_password->text().toStdString();
    // Emptied as soon as it is read, so a retry after a failure needs the password typed again
    // while the email stays.
    m_password->clear();
    auto login = m_client.login;
    if (!login)
        return;
    // The client's login blocks on the network; the outcome comes back through its events.
    std::thread([login, user, password] {
        try {
            login(user, password);
        } catch (...) {
            toolkit::log_current_failure("login");
        }
    }).detach();
}

// Runs on the UI thread. The page is switched before hiding, so the next opening shows the account
// with its Logout button instead of the login form.
void LoginDialog::on_login() {
    const std::string email = m_client.email ? m_client.email() : std::string();
    // Escaped so that a character such as < in the address is not taken for markup by the label.
    m_logged_in->setText("Logged in as: " + QString::fromStdString(email).toHtmlEscaped());
    m_pages->setCurrentIndex(1);
    m_close->setFocus();
    hide();
}

void LoginDialog::on_logout() {
    m_pages->setCurrentIndex(0);
}

// Only changes the page and does not show the dialog, so a failure that arrives while it is hidden
// is seen at the next opening.
void LoginDialog::on_failed(const std::string& reason) {
    // A second failure while page 2 is showing must not record the failure page itself, or OK
    // would lead back to it. Failing twice from the login page therefore still returns to the
    // login page.
    if (m_pages->currentIndex() != 2)
        m_return_page = m_pages->currentWidget();
    m_failure->setText(QString::fromStdString(reason).toHtmlEscaped());
    m_pages->setCurrentIndex(2);
}

void LoginDialog::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_F10) {
        hide();
        return;
    }
    Dialog::keyPressEvent(event);
}

LoginButton::LoginButton(LoginClient client, QWidget* parent)
    : Widget(parent, new HBoxLayout()), m_client(std::move(client)) {
    setObjectName("login_button");
    m_label = new QLabel(this);
    m_label->setObjectName("user_label");
    auto* button = new Button(QString(), this);
    button->setObjectName("user_btn");
    button->setToolTip("Account");
    button->set_pictures(icon_file("user.png"), icon_file("user_hover.png"));
    m_button = button;
    addWidget(m_label, 0, Qt::AlignVCenter);
    addSpacing(8);
    addWidget(m_button, 0, Qt::AlignVCenter);
    connect(m_button, &QPushButton::clicked, this, &LoginButton::on_pressed);
    if (m_client.ev_login)
        m_login_id = m_client.ev_login->connect([this] {
            // Read on the thread that raised the event and passed on by value, so the label gets
            // the address as it was then, even if the update runs later.
            const std::string email = m_client.email ? m_client.email() : std::string();
            on_ui(this, [this, email] { m_label->setText(QString::fromStdString(email)); });
        });
    if (m_client.ev_logout)
        m_logout_id = m_client.ev_logout->connect([this] { on_ui(this, [this] { m_label->clear(); }); });
}

LoginButton::~LoginButton() {
    if (m_client.ev_login)
        m_client.ev_login->disconnect(m_login_id);
    if (m_client.ev_logout)
        m_client.ev_logout->disconnect(m_logout_id);
}

void LoginButton::on_pressed() {
    // The dialog is built at the first press and reused, which keeps its page and typed email. The
    // QPointer turns null if the dialog is deleted, and the next press then builds a new one.
    if (!m_dialog)
        m_dialog = new LoginDialog(m_client, "Please Login", parentWidget());
    m_dialog->show();
}

} // namespace launcher::kit
