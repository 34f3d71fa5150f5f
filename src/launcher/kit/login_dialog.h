#pragma once
// The account login dialog (login, logged-in and failure pages) and the account button of the
// main window. Both listen to the online-service client's login, logout and failure events.
#include "launcher/kit/dialog.h"
#include "toolkit/callback_list.h"

#include <functional>
#include <string>

namespace vorn {
class VornClient;
}

namespace launcher::kit {

/// What the login dialog needs of the online-service client.
struct LoginClient {
    toolkit::CallbackList<void()>* ev_login = nullptr;
    toolkit::CallbackList<void()>* ev_logout = nullptr;
    toolkit::CallbackList<void(const std::string&)>* ev_failed = nullptr;
    /// Blocking; runs on a worker thread of its own.
    std::function<void(const std::string& user, const std::string& password)> login;
    std::function<void()> logout;
    std::function<std::string()> email;

    static LoginClient of(vorn::VornClient& client);
};

class LoginDialog : public Dialog {
    Q_OBJECT
public:
    explicit LoginDialog(LoginClient client, const QString& title = "Please Login",
                         QWidget* parent = nullptr);
    ~LoginDialog() override;

    void show();
    QLineEdit* email_edit() const { return m_email; }
    QLineEdit* password_edit() const { return m_password; }
    QPushButton* login_btn() const { return m_login; }
    QStackedWidget* pages() const { return m_pages; }
    QLabel* logged_in_label() const { return m_logged_in; }
    QLabel* failure_label() const { return m_failure; }
    QPushButton* failure_ok() const { return m_failure_ok; }
    QPushButton* logout_btn() const { return m_logout; }

    void on_login();
    void on_logout();
    void on_failed(const std::string& reason);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void do_login();

    LoginClient m_client;
    toolkit::CallbackId m_login_id, m_logout_id, m_failed_id;
    QStackedWidget* m_pages;
    QLineEdit* m_email;
    QLineEdit* m_password;
    QPushButton* m_login;
    QLabel* m_logged_in;
    QPushButton* m_close;
    QPushButton* m_logout;
    QLabel* m_failure;
    QPushButton* m_failure_ok;
    QWidget* m_return_page = nullptr;
};

class LoginButton : public Widget {
    Q_OBJECT
public:
    LoginButton(LoginClient client, QWidget* parent = nullptr);
    ~LoginButton() override;
    void on_pressed();
    QLabel* label() const { return m_label; }
    QPushButton* button() const { return m_button; }
    LoginDialog* dialog() const { return m_dialog; }

private:
    LoginClient m_client;
    toolkit::CallbackId m_login_id, m_logout_id;
    QLabel* m_label;
    QPushButton* m_button;
    QPointer<LoginDialog> m_dialog;
};

} // namespace launcher::kit
