/*
 * Holds the shared state of a fake HTTPS service and the first steps each request passes through.
 * Handler threads and the owner's control calls meet in one Impl, guarded by a single mutex and
 * one condition variable. A request is copied into the log by record, read back by logged, and may
 * be held up by pause or wait_for_release before an answer is sent. Stopping sets a flag that ends
 * both kinds of wait.
 */
#pragma once
// The simulator's state and the helpers its endpoint handlers share (private to the simulator).
#include "sim_catalog.h"
#include "sim_certificates.h"
#include "vorn_simulator.h"

#include <httplib.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace vornsim {

using Json = nlohmann::ordered_json;

bool iequals(std::string_view a, std::string_view b);
std::string lookup(const Pairs& pairs, const std::string& name);
Pairs parse_pairs(std::string_view text);
double wall_seconds();
void answer_json(httplib::Response& res, int status, const Json& body);
void answer_text(httplib::Response& res, int status, const std::string& body,
                 const char* type = "text/plain");
std::string read_text_file(const std::string& file);

struct VornSimulator::Impl {
    struct Token {
        std::string username;
        double expires_at;
        std::string refresh;
    };

    SimOptions options;
    std::string state_dir;
    bool own_state_dir = false;
    std::optional<SimCertificates> certificates;
    std::string client_id, client_secret, client_basic;
    std::unique_ptr<httplib::SSLServer> server;
    std::unique_ptr<httplib::Server> stats_server;
    std::thread thread, stats_thread;
    int port = 0, stats_port = 0;

    // Guards the members below once the servers run. It is not recursive, so pause,
    // wait_for_release, record, logged and take_fault must be called without holding it.
    mutable std::mutex mutex;
    // Serves waits with different conditions (stopping, a stall release, a finished request), so
    // wake-ups use notify_all and each waiter tests its own predicate.
    mutable std::condition_variable changed;
    bool stopping = false;
    // A counter, not a flag: a waiter leaves when the number differs from the one it saw on entry,
    // so one release frees the current waiters and later stalls still block.
    long long stall_generation = 0;
    std::vector<SimUser> users;
    double access_lifetime = 3600.0;
    double clock_offset = 0.0;
    std::map<std::string, Token> access_tokens;
    std::map<std::string, std::string> refresh_tokens; // refresh token -> user name
    SimCatalog catalog;
    /// The web portal's control-panel download lists (slug to list) and the firmware service's
    /// bundle list, read from "portal.json" beside the catalogue.
    Json portal_downloads = Json::object();
    Json firmware_bundles = Json::array();
    std::string news = "Welcome to the <b>Kolvrane</b> online service simulator.";
    std::vector<Fault> faults;
    double delay = 0.0;
    std::set<std::string> corrupt;
    struct Drop {
        std::uint64_t after;
        int count;
    };
    std::map<std::string, Drop> drops;
    bool ignore_ranges = false;
    Validator validator = Validator::ETag;
    std::map<std::string, SimFile> changed_files; // URL path -> what it serves now
    int file_generation = 0;
    std::vector<LoggedRequest> log;
    // clear_log empties the log but leaves this running, so no sequence number is given out twice.
    long long next_seq = 0;
    std::vector<Json> installs, uploads;
    std::function<void(const LoggedRequest&)> observer;

    // Takes no lock although clock_offset is shared; access_token_valid calls it with the mutex
    // already held, and locking here would deadlock.
    double now() const { return wall_seconds() + clock_offset; }
    std::string base_url() const { return "https://" + url_host() + ":" + std::to_string(port); }
    // An IPv6 literal needs brackets before a port can follow: "::1" becomes "[::1]".
    std::string url_host() const {
        return options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
    }

    // Waits `seconds` unless the simulator stops; false when it stopped.
    bool pause(double seconds) {
        std::unique_lock lock(mutex);
        return !changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return stopping; });
    }
    void wait_for_release() {
        std::unique_lock lock(mutex);
        const long long generation = stall_generation;
        changed.wait(lock, [&] { return stopping || stall_generation != generation; });
    }

    std::size_t record(const httplib::Request& req) {
        LoggedRequest entry;
        entry.method = req.method;
        entry.path = req.path;
        auto q = req.target.find('?');
        if (q != std::string::npos)
            entry.query = parse_pairs(std::string_view(req.target).substr(q + 1));
        for (const auto& [key, value] : req.headers)
            entry.headers.emplace_back(key, value);
        if (req.is_multipart_form_data()) {
            for (const auto& [name, part] : req.files) {
                // A part without a file name is a plain form field; for uploaded files only the
                // size is kept, not the content.
                if (part.filename.empty())
                    entry.form.emplace_back(name, part.content);
                else
                    entry.files.push_back({name, part.filename, part.content_type, part.content.size()});
            }
        } else {
            entry.body = req.body;
            // Matches by prefix so that a trailing "; charset=UTF-8" still counts as a form.
            if (req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0)
                entry.form = parse_pairs(req.body);
        }
        // Numbering and appending share one lock, so log order is also sequence order.
        std::lock_guard lock(mutex);
        entry.seq = next_seq++;
        log.push_back(std::move(entry));
        changed.notify_all();
        return log.size() - 1;
    }

    // Returns a copy, because another request may grow the vector and move its entries.
    LoggedRequest logged(std::size_t index) const {
        std::lock_guard lock(mutex);
        return log.at(index);
    }

    std::optional<Fault> take_fault(const std::string& path);
    void dispatch(const httplib::Request& req, httplib::Response& res);
    void route(const httplib::Request& req, const LoggedRequest& r, httplib::Response& res, bool whole_body);
    void token(const LoggedRequest& r, httplib::Response& res, bool by_email);
    void revoke(const LoggedRequest& r, httplib::Response& res);
    void current_user(const LoggedRequest& r, httplib::Response& res);
    void software_updates(const LoggedRequest& r, httplib::Response& res);
    void confirm_install(const LoggedRequest& r, httplib::Response& res);
    void userlogs(const httplib::Request& req, const LoggedRequest& r, httplib::Response& res);
    void serve_file(const LoggedRequest& r, httplib::Response& res, bool whole_body);
    void count_body_bytes(long long seq, std::size_t n);
    Json issue_tokens(const std::string& username);
    std::optional<std::string> bearer_user(const LoggedRequest& r, bool& presented);
};

} // namespace vornsim
