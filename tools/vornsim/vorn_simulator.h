#pragma once
// An HTTPS simulator of the maker's online service for tests and the demo: OAuth2 token,
// e-mail token and revocation endpoints, the current user, the software catalogue with its
// files, installation reports, support-log uploads, news and the download-statistics endpoint.
// Users, token lifetimes and faults are configurable while it runs, and every request lands in
// a log that tests read.
#include "sim_catalog.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vornsim {

struct SimUser {
    std::string username;
    std::string email;
    std::string password;
};

struct SimOptions {
    std::string host = "127.0.0.1";
    int port = 0; ///< 0: chosen by the system
    /// A plain-HTTP listener for the statistics endpoint "/s": -1 none, 0 chosen by the system.
    int stats_port = -1;
    std::string catalog_dir; ///< catalog.json, and optionally users.json and news.txt
    /// Generated certificates and archives; empty: a private temporary folder removed at the end.
    std::string state_dir;
    /// A given CA that signs the server certificate (both files), or a given server certificate
    /// and key (then `ca_cert_file` is only reported); neither: a CA made at start.
    std::string ca_cert_file, ca_key_file;
    std::string cert_file, key_file;
    /// Empty: the settings VORN_CLIENT_ID and VORN_CLIENT_SECRET.
    std::string client_id, client_secret;
    double access_lifetime = 3600.0; ///< the "expires_in" of issued access tokens, seconds
    std::vector<SimUser> users;
    std::optional<std::string> news;
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct LoggedRequest {
    struct Upload {
        std::string name;
        std::string filename;
        std::string content_type;
        std::size_t size = 0;
    };

    long long seq = 0;
    std::string method;
    std::string path;
    Pairs query;
    Pairs form; ///< form-encoded body fields, or the text fields of a multipart body
    Pairs headers;
    std::string body; ///< empty for multipart bodies (see `files`)
    std::vector<Upload> files;
    int status = 0;    ///< 0 while unanswered
    std::string fault; ///< the injected fault that answered it, if any
    std::uint64_t body_bytes = 0; ///< bytes of a served file's body sent so far

    std::string header(const std::string& name) const;
    /// A form field, else a query parameter; empty when neither.
    std::string field(const std::string& name) const;
    bool has_field(const std::string& name) const;
};

struct Fault {
    enum class Kind {
        Respond,   ///< answer `status` with `body` instead
        Garbage,   ///< 200 with a body that is not JSON (`body` when given)
        Redirect,  ///< `status` (3xx) to `location`
        Delay,     ///< wait `seconds`, then answer normally
        Truncate,  ///< the real answer, cut to half its announced length, then the connection drops
        Stall,     ///< no answer until the simulator stops or `release_stalls`
        StallBody, ///< half of the real answer, then nothing until the simulator stops or `release_stalls`
    };
    Kind kind = Kind::Respond;
    std::string path; ///< "" any request; a path; a path prefix ending in "*"
    int count = 1;    ///< requests it answers; negative: every one
    int status = 500;
    std::string body;
    std::string location;
    double seconds = 0.0;

    static Fault make(Kind kind, std::string path = "", int count = 1) {
        Fault f;
        f.kind = kind;
        f.path = std::move(path);
        f.count = count;
        return f;
    }
    static Fault respond(int status, std::string body, std::string path = "", int count = 1) {
        Fault f = make(Kind::Respond, std::move(path), count);
        f.status = status;
        f.body = std::move(body);
        return f;
    }
    static Fault redirect(int status, std::string location, std::string path = "", int count = 1) {
        Fault f = make(Kind::Redirect, std::move(path), count);
        f.status = status;
        f.location = std::move(location);
        return f;
    }
    static Fault delay(double seconds, std::string path = "", int count = 1) {
        Fault f = make(Kind::Delay, std::move(path), count);
        f.seconds = seconds;
        return f;
    }
};

class VornSimulator {
public:
    using Json = nlohmann::ordered_json;

    /// Starts listening at once; throws SimError with the reason when it cannot.
    explicit VornSimulator(SimOptions options = {});
    ~VornSimulator();
    VornSimulator(const VornSimulator&) = delete;
    VornSimulator& operator=(const VornSimulator&) = delete;

    /// Ends every stalled answer and stops listening; harmless twice.
    void stop();

    int port() const;
    /// "https://HOST:PORT" followed by `path`.
    std::string url(const std::string& path = "") const;
    /// "http://HOST:PORT/s" of the plain listener; empty without one.
    std::string stats_url() const;
    const std::string& ca_file() const;
    const std::string& client_id() const;
    const std::string& client_secret() const;

    void add_user(SimUser user);
    void set_access_lifetime(double seconds);
    /// Moves the simulator's clock (token expiry) forward.
    void advance_clock(double seconds);
    /// Forgets every issued access and refresh token.
    void revoke_all_tokens();
    bool access_token_valid(const std::string& token) const;
    bool refresh_token_valid(const std::string& token) const;

    void load_catalog(const std::string& dir);
    void set_catalog(const Json& catalog, const std::string& base_dir);
    void set_news(std::string text);

    void inject(Fault fault);
    /// The next `n` requests (of `path`, when given) answer `status`.
    void fail_next(int n, int status = 500, const std::string& path = "");
    /// A pause before every answer.
    void set_delay(double seconds);
    void clear_faults();
    /// Serves the file at `url_path` with one byte changed (its digest stays the true one).
    void corrupt_file(const std::string& url_path, bool corrupt = true);
    void release_stalls();

    /// Which validator file answers carry, for "If-Range".
    enum class Validator { ETag, LastModified, None };
    void set_file_validator(Validator validator);
    /// The next `count` answers of the file at `url_path` (negative: every one) drop the
    /// connection after `bytes` bytes of their body.
    void drop_file_after(const std::string& url_path, std::uint64_t bytes, int count = 1);
    /// Files are served whole with 200 whatever "Range" asks for.
    void ignore_ranges(bool ignore = true);
    /// From now on serves `content` at `url_path`, with a new validator; the catalogue keeps the
    /// old digest.
    void change_file(const std::string& url_path, const std::string& content);

    std::vector<LoggedRequest> requests() const;
    std::vector<LoggedRequest> requests(const std::string& path) const;
    int count(const std::string& path) const;
    /// Waits until `path` has had `n` answered requests; false when `limit` passes first.
    bool wait_for_count(const std::string& path, int n,
                        std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    void clear_log();
    /// Installation reports and support uploads received, in order.
    std::vector<Json> installs() const;
    std::vector<Json> uploads() const;
    /// Called after each answer (the program prints it).
    void set_observer(std::function<void(const LoggedRequest&)> observer);

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

} // namespace vornsim
