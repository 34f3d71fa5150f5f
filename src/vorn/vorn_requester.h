#pragma once
// Every exchange with the online service: the request's headers and form body, the
// Authorization choice of the token handler, redirects, TLS against the shipped CA bundle, and a
// pool of worker threads that completes a future per request.
#include "toolkit/http_client.h"
#include "vorn/request_future.h"
#include "vorn/urls.h"
#include "vorn/vorn_auth_handler.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorn {

/// One HTTP request as it goes out, before the Authorization header is added.
struct PreparedRequest {
    std::string method; ///< "GET" or "POST"
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;

    /// First header of that name (case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
};

/// The "application/x-www-form-urlencoded" body of `data` (a map), fields in its order: null
/// values as empty text, lists as one pair per element; space as "+", letters, digits and
/// "_.-~@" as they are, everything else percent-encoded (UTF-8).
std::string encode_form(const nlohmann::ordered_json& data);

/// The user's interface language as "en-US", or "*" when it cannot be told.
std::string get_lang();

/// The CA bundle the requests trust: empty for the platform's store (setting NOCV), else the
/// setting VORN_CA_FILE, else "cacert.pem" in the resources.
std::string ca_bundle_file();

class VornRequester {
public:
    using Json = nlohmann::ordered_json;

    /// Plain requests, which set no limit of their own: connection and whole exchange.
    static constexpr double plain_connect_timeout = 10.0;
    static constexpr double plain_timeout = 30.0;
    /// JSON requests: a slow link may take this long in all, as long as data keeps moving.
    static constexpr double json_total_limit = 120.0;
    /// Redirects followed per request.
    static constexpr int max_redirects = 10;

    /// `timeout`: seconds a JSON request may take to connect, and may go without receiving or
    /// sending a byte (over all its redirects at most `json_total_limit`); `workers`: threads
    /// of the pool.
    VornRequester(std::string user_agent, double timeout, int workers = 1);
    /// Shuts the pool down and waits for its queued requests.
    ~VornRequester();
    VornRequester(const VornRequester&) = delete;
    VornRequester& operator=(const VornRequester&) = delete;

    VornAuthHandler& auth_handler() { return *m_auth; }
    const frame::Storage& storage() const { return m_auth->storage(); }

    /// A GET without data, else a POST of the form-encoded data.
    PreparedRequest prepare_request(const std::string& url, const Json& data = nullptr) const;

    /// Queues the request; the future gives the parsed answer (an empty map for an empty body)
    /// or the error: VornHttpError, VornNetworkError, VornJsonError. VornShutDown when the pool
    /// no longer takes work.
    Future<Json> request(URLs endpoint, Json data = nullptr);
    /// Queues the request; the future gives the raw response (status, headers, body).
    Future<toolkit::HttpResponse> plain_request(URLs endpoint, Json data = nullptr);

    /// Stops taking new requests; with `wait`, blocks until the queued ones are done.
    void shutdown(bool wait = false);

    const std::string& user_agent() const { return m_user_agent; }
    double timeout() const { return m_timeout; }
    const std::string& lang() const { return m_lang; }
    const std::string& ca_file() const { return m_ca_file; }

private:
    struct Pool;

    toolkit::HttpResponse send(toolkit::HttpClient& client, std::string url, Json data,
                               double connect_timeout, double total_timeout, double stall_timeout = 0) const;
    template <class T, class F> Future<T> queue(F work);

    std::string m_user_agent;
    double m_timeout;
    std::string m_lang;
    std::string m_ca_file;
    std::unique_ptr<VornAuthHandler> m_auth;
    std::shared_ptr<Pool> m_pool;
};

} // namespace vorn
