#include "vorn/vorn_client.h"

#include "frame/errors.h"
#include "frame/log.h"
#include "frame/settings.h"
#include "frame/text.h"
#include "toolkit/failure.h"
#include "toolkit/loop_thread.h"

#include <QSysInfo>

#include <algorithm>
#include <cctype>

namespace vorn {

namespace {

using Json = nlohmann::ordered_json;

const Json& answer_field(const Json& answer, const char* key) {
    if (!answer.is_object() || !answer.contains(key) || answer[key].is_null())
        throw VornMissingKey(std::string("The token answer lacks \"") + key + "\"");
    return answer[key];
}

} // namespace

std::string launcher_user_agent() {
    const std::string version = settingskit::settings().text("CP_VERSION");
    const std::string system = QSysInfo::kernelType().toStdString() + "-" +
                               QSysInfo::kernelVersion().toStdString() + "-" +
                               QSysInfo::productVersion().toStdString();
    return "KolvraneLauncher/" + version + " " + system + " " +
           QSysInfo::currentCpuArchitecture().toStdString();
}

std::string mask_secrets(const Json& data) {
    if (!data.is_object())
        return data.dump();
    static const char* secret[] = {"password", "refresh_token", "access_token", "client_secret", "token"};
    Json shown = data;
    for (auto& [key, value] : shown.items()) {
        const std::string name = frame::ascii_lower(key);
        if (std::any_of(std::begin(secret), std::end(secret), [&](const char* s) { return name == s; }) &&
            !value.is_null())
            value = "********";
    }
    return shown.dump();
}

VornClient::VornClient(std::string user_agent, double timeout, int retries, int workers)
    : m_requester(std::make_unique<VornRequester>(std::move(user_agent), timeout, workers)),
      m_retries(retries) {
    m_monitor = std::make_unique<toolkit::LoopThread>(
        [this] {
            if (!settingskit::settings().flag("NONETWORK")) {
                try {
                    check_auth();
                } catch (...) {
                    toolkit::log_current_failure("Login state check");
                }
            }
            ++m_monitor_rounds;
        },
        "Login state check", monitor_interval);
}

VornClient::~VornClient() {
    m_monitor->stop();
    m_monitor->join(std::nullopt);
    m_requester->shutdown(true);
}

std::optional<bool> VornClient::is_logged_in() const {
    std::lock_guard lock(m_state_mutex);
    return m_logged_in;
}

void VornClient::set_response_callback(ResponseCallback callback) {
    std::lock_guard lock(m_callback_mutex);
    m_response_callback = std::move(callback);
}

std::size_t VornClient::pending_requests() const {
    std::lock_guard lock(m_table_mutex);
    return m_table.size();
}

// ---------------------------------------------------------------- requests with retries

void VornClient::request(URLs endpoint, Json data, std::any callback) {
    {
        std::lock_guard lock(m_callback_mutex);
        if (!m_response_callback)
            throw VornException("ERROR: VornClient.response_callback not set");
    }
    long long id;
    {
        std::lock_guard lock(m_table_mutex);
        id = m_counter++;
        frame::i("REQUEST " + std::to_string(id) + " to " + url(endpoint) + " " + mask_secrets(data));
        m_table.emplace(id, Record{endpoint, std::move(data), std::move(callback), 1});
    }
    send_attempt(id);
}

void VornClient::send_attempt(long long id) {
    URLs endpoint;
    Json data;
    {
        std::lock_guard lock(m_table_mutex);
        const Record& record = m_table.at(id);
        endpoint = record.endpoint;
        data = record.data;
    }
    Future<Json> future;
    try {
        future = m_requester->request(endpoint, std::move(data));
    } catch (...) {
        // The pool is shut down: no attempt can run, so this is the last one.
        frame::e("REQUEST " + std::to_string(id) + " FAIL (" +
                 frame::exception_message(std::current_exception()) + ")");
        finish(id, std::current_exception(), nullptr);
        return;
    }
    future.add_done_callback([this, id](const Future<Json>& done) { on_attempt_done(id, done); });
}

void VornClient::on_attempt_done(long long id, const Future<Json>& done) {
    const std::string tag = "REQUEST " + std::to_string(id);
    std::exception_ptr error = done.exception();
    if (!error) {
        frame::e(tag + " RESPONSE");
        finish(id, nullptr, done.get());
        return;
    }
    bool last;
    {
        std::lock_guard lock(m_table_mutex);
        Record& record = m_table.at(id);
        last = record.attempt >= m_retries;
        if (!last)
            ++record.attempt;
    }
    if (last) {
        frame::e(tag + " FAIL (" + frame::exception_message(error) + ")");
        finish(id, error, nullptr);
        return;
    }
    frame::w(tag + " RETRY (" + frame::exception_message(error) + ")");
    send_attempt(id);
}

void VornClient::finish(long long id, std::exception_ptr error, const Json& answer) {
    Record record;
    {
        std::lock_guard lock(m_table_mutex);
        auto it = m_table.find(id);
        if (it == m_table.end())
            return;
        record = std::move(it->second);
        m_table.erase(it);
    }
    ResponseCallback handler;
    {
        std::lock_guard lock(m_callback_mutex);
        handler = m_response_callback;
    }
    try {
        if (handler)
            handler(record.endpoint, record.data, record.callback, error, answer);
    } catch (...) {
        toolkit::log_current_failure("Response handler failed");
    }
}

Future<toolkit::HttpResponse> VornClient::plain_request(URLs endpoint, Json data) {
    return m_requester->plain_request(endpoint, std::move(data));
}

// ---------------------------------------------------------------- login state

void VornClient::report_logged_in() {
    {
        std::lock_guard lock(m_state_mutex);
        if (m_logged_in == true)
            return;
        m_logged_in = true;
    }
    frame::i("Logged in to the online service");
    ev_login.call();
}

void VornClient::report_logged_out() {
    {
        std::lock_guard lock(m_state_mutex);
        if (m_logged_in == false)
            return;
        m_logged_in = false;
    }
    frame::i("Logged out of the online service");
    ev_logout.call();
}

void VornClient::forget_login() {
    auth().clear();
    report_logged_out();
}

std::optional<Json> VornClient::try_grant(URLs endpoint, const Json& data) {
    try {
        return m_requester->request(endpoint, data).get(m_blocking_timeout);
    } catch (const std::exception& e) {
        frame::i("Login by", name(endpoint), "gave no answer:", e.what());
        return std::nullopt;
    }
}

TokenAnswer read_token_answer(const Json& answer) {
    const Json& expires = answer_field(answer, "expires_in");
    TokenAnswer read{.token_type = answer_field(answer, "token_type"),
                     .access_token = answer_field(answer, "access_token"),
                     .refresh_token = answer_field(answer, "refresh_token")};
    if (!expires.is_number())
        throw VornException("The token answer's \"expires_in\" is not a number");
    read.expires_in = expires.get<double>();
    return read;
}

void VornClient::store_tokens(const Json& answer) {
    // All four first, so that an incomplete answer leaves no half-written record.
    const TokenAnswer read = read_token_answer(answer);
    auto& a = auth();
    a.set_expires_in(read.expires_in);
    a.set_token_type(read.token_type);
    a.set_access_token(read.access_token);
    a.set_refresh_token(read.refresh_token);
}

void VornClient::login(const std::string& user, const std::string& password) {
    std::string failure;
    {
        std::lock_guard lock(m_auth_mutex);
        try {
            auth().clear();
            std::optional<Json> answer;
            if (user.find('@') != std::string::npos)
                answer = try_grant(URLs::LOGIN_EMAIL,
                                   Json{{"grant_type", "password"}, {"email", user}, {"password", password}});
            if (!answer)
                answer =
                    try_grant(URLs::LOGIN,
                              Json{{"grant_type", "password"}, {"username", user}, {"password", password}});
            if (!answer) {
                failure = "Wrong Username or Password.";
            } else {
                store_tokens(*answer);
                get_current_user_info();
                report_logged_in();
            }
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "unknown error";
        }
        if (!failure.empty()) {
            frame::e("Login failed:", failure);
            ev_failed.call(failure);
        }
    }
}

void VornClient::logout() {
    try {
        auto& a = auth();
        m_requester
            ->request(URLs::LOGOUT, Json{{"token", a.access_token()},
                                         {"client_id", a.client_id()},
                                         {"client_secret", a.client_secret()}})
            .get(m_blocking_timeout);
    } catch (const std::exception& e) {
        frame::i("Token revocation failed:", e.what());
    }
    forget_login();
}

void VornClient::refresh_token() {
    frame::i("will refresh vorn token");
    auto& a = auth();
    Json answer = m_requester
                      ->request(URLs::LOGIN, Json{{"grant_type", "refresh_token"},
                                                  {"refresh_token", a.refresh_token()},
                                                  {"client_id", a.client_id()},
                                                  {"client_secret", a.client_secret()}})
                      .get(m_blocking_timeout);
    frame::i("new vorn token received");
    store_tokens(answer);
}

void VornClient::get_current_user_info() {
    try {
        Json answer = m_requester->request(URLs::CURRENT_USER).get(m_blocking_timeout);
        auth().set_email(answer_field(answer, "email").get<std::string>());
        auth().set_username(answer_field(answer, "username").get<std::string>());
    } catch (const std::exception& e) {
        frame::w("Cannot fetch the current user:", e.what());
    }
}

namespace {

// Both tokens present: a login exists, whether or not its user record could be fetched yet.
bool has_tokens(const VornAuthHandler& a) {
    try {
        return !a.access_token().empty() && !a.refresh_token().empty();
    } catch (...) {
        return false;
    }
}

// The token endpoint refused the refresh token itself; anything else may pass.
bool refresh_rejected(const VornHttpError& e) {
    return e.code() == 400 || e.code() == 401;
}

} // namespace

void VornClient::check_auth() {
    std::lock_guard lock(m_auth_mutex);
    try {
        auto& a = auth();
        if (!has_tokens(a)) {
            report_logged_out();
            return;
        }
        if (a.will_expire_soon())
            refresh_token();
        if (!a.has_valid_credentials()) {
            // A login whose user record could not be fetched: ask again while its tokens last.
            get_current_user_info();
            if (!a.has_valid_credentials())
                return;
        }
        m_check_failure.clear();
        report_logged_in();
    } catch (const VornHttpError& e) {
        if (refresh_rejected(e)) {
            forget_login();
            if (e.code() == 401)
                frame::e("VORN HTTP Response 401 Unauthorized (maybe invalid tokens)");
            else
                frame::e(frame::describe_exception(e));
        } else {
            keep_login_after(e.what());
        }
    } catch (const std::exception& e) {
        // No answer, a server error or an unreadable one: the tokens may still be good.
        keep_login_after(e.what());
    } catch (...) {
        keep_login_after(frame::describe_current_exception());
    }
}

void VornClient::keep_login_after(const std::string& failure) {
    // Once per run of equal failures: the check repeats every 0.4 seconds.
    if (failure == m_check_failure)
        return;
    m_check_failure = failure;
    frame::w("Login check failed, will try again:", failure);
}

// ---------------------------------------------------------------- monitor

void VornClient::start_monitoring_state() {
    std::lock_guard lock(m_monitor_mutex);
    if (m_monitor_started)
        return;
    m_monitor_started = true;
    m_monitor->start();
}

void VornClient::stop_monitoring_state() {
    {
        std::lock_guard lock(m_monitor_mutex);
        m_monitor->stop();
        m_monitor->join(1.0);
    }
    m_requester->shutdown(true);
}

} // namespace vorn
