#pragma once
// The one object through which the Launcher talks to the online service as a logged-in (or
// anonymous) user: login by user name or e-mail, token refresh before expiry, logout, the
// current user, a state monitor that reports every change of the login state once, and
// asynchronous requests with retries whose outcome goes to one response handler.
#include "toolkit/callback_list.h"
#include "toolkit/singleton.h"
#include "vorn/vorn_requester.h"

#include <nlohmann/json.hpp>

#include <any>
#include <atomic>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace toolkit {
class LoopThread;
}

namespace vorn {

/// The Launcher's user agent: "KolvraneLauncher/<CP_VERSION> <system> <architecture>".
std::string launcher_user_agent();

/// The four fields of a token answer, checked before any of them is stored.
struct TokenAnswer {
    double expires_in = 0.0;
    nlohmann::ordered_json token_type;
    nlohmann::ordered_json access_token;
    nlohmann::ordered_json refresh_token;
};
/// VornMissingKey for a field that is absent or null, VornException when "expires_in" is no
/// number.
TokenAnswer read_token_answer(const nlohmann::ordered_json& answer);

/// The data as logged: password, token and client-secret fields replaced by "********".
std::string mask_secrets(const nlohmann::ordered_json& data);

class VornClient : public toolkit::Singleton<VornClient> {
public:
    using Json = nlohmann::ordered_json;
    /// (endpoint, data, callback, error, answer): on success a null error and the answer; after
    /// the last failed attempt the error and a null answer. Runs on the requester's worker.
    using ResponseCallback = std::function<void(URLs endpoint, const Json& data, const std::any& callback,
                                                std::exception_ptr error, const Json& answer)>;

    /// Longest wait of login, logout and refresh for each answer they need.
    static constexpr double default_blocking_timeout = 30.0;
    static constexpr double monitor_interval = 0.4;

    /// Use `instance(...)`: the first construction wins.
    VornClient(std::string user_agent, double timeout, int retries, int workers);
    /// Stops the monitor and the requester's pool (tests release and destroy clients).
    ~VornClient();

    VornRequester& requester() { return *m_requester; }
    VornAuthHandler& auth() { return m_requester->auth_handler(); }
    int retries() const { return m_retries; }
    /// Unknown (empty) until the first state check or login decides it.
    std::optional<bool> is_logged_in() const;

    toolkit::CallbackList<void()> ev_login;
    toolkit::CallbackList<void()> ev_logout;
    toolkit::CallbackList<void(const std::string& reason)> ev_failed;

    void set_response_callback(ResponseCallback callback);

    /// Asynchronous request with up to `retries` attempts; the outcome goes to the response
    /// handler together with `callback`, which the client itself never calls. Throws
    /// VornException when no response handler is set.
    void request(URLs endpoint, Json data = nullptr, std::any callback = {});
    Future<toolkit::HttpResponse> plain_request(URLs endpoint, Json data = nullptr);

    /// Blocking login; reports through ev_login or ev_failed and never throws.
    void login(const std::string& user, const std::string& password);
    /// Blocking revocation; always ends logged out.
    void logout();
    /// One check of the stored login, refreshing the token when due and fetching the user when
    /// the login could not. Only a refresh token that the token endpoint rejects (400, 401)
    /// ends the login; after any other failure the tokens stay and the next check tries again.
    void check_auth();
    /// Blocking refresh grant; errors reach the caller.
    void refresh_token();
    /// Blocking fetch of e-mail and user name into the token store; errors are logged only.
    void get_current_user_info();

    /// Starts the "Login state check" thread (once per client).
    void start_monitoring_state();
    /// Stops it (waiting at most 1 second), then shuts the requester's pool down.
    void stop_monitoring_state();

    /// Requests sent with `request` whose outcome has not yet reached the handler.
    std::size_t pending_requests() const;
    void set_blocking_timeout(double seconds) { m_blocking_timeout = seconds; }
    /// Rounds the monitor has finished (tests wait for rounds instead of time).
    long long monitor_rounds() const { return m_monitor_rounds; }

private:
    struct Record {
        URLs endpoint;
        Json data;
        std::any callback;
        int attempt = 1;
    };

    void send_attempt(long long id);
    void on_attempt_done(long long id, const Future<Json>& done);
    void finish(long long id, std::exception_ptr error, const Json& answer);
    std::optional<Json> try_grant(URLs endpoint, const Json& data);
    void store_tokens(const Json& answer);
    void report_logged_in();
    void report_logged_out();
    void forget_login();
    void keep_login_after(const std::string& failure);

    std::unique_ptr<VornRequester> m_requester;
    int m_retries;
    double m_blocking_timeout = default_blocking_timeout;

    mutable std::mutex m_state_mutex;
    std::optional<bool> m_logged_in;

    mutable std::mutex m_callback_mutex;
    ResponseCallback m_response_callback;

    mutable std::mutex m_table_mutex;
    std::map<long long, Record> m_table;
    long long m_counter = 0;

    std::mutex m_auth_mutex;     // login and check_auth; not re-entrant
    std::string m_check_failure; // the last logged failure of check_auth (under m_auth_mutex)

    std::mutex m_monitor_mutex;
    std::unique_ptr<toolkit::LoopThread> m_monitor;
    bool m_monitor_started = false;
    std::atomic<long long> m_monitor_rounds{0};
};

} // namespace vorn
