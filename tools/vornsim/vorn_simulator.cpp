/*
 * Runs the simulated service: it starts a TLS server and, if asked, a plain HTTP one for
 * statistics, and sends the requests of both through dispatch. There a request is logged, matched
 * against the injected faults, delayed if so set, answered by route or by the fault, and then
 * completed in the log. The public methods change or read the same Impl under its mutex while the
 * server threads run. Construction must go from credentials and state folder to certificates,
 * catalogue and listening, since later steps use the earlier results. Shutdown wakes the blocked
 * handlers first and joins the threads afterwards.
 */
#include "vorn_simulator.h"

#include "frame/settings.h"
#include "sim_errors.h"
#include "sim_state.h"
#include "toolkit/sha512.h"

#include <QByteArray>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace vornsim {

namespace {

const char* fault_name(Fault::Kind kind) {
    switch (kind) {
    case Fault::Kind::Respond:
        return "respond";
    case Fault::Kind::Garbage:
        return "garbage";
    case Fault::Kind::Redirect:
        return "redirect";
    case Fault::Kind::Delay:
        return "delay";
    case Fault::Kind::Truncate:
        return "truncate";
    case Fault::Kind::Stall:
        return "stall";
    case Fault::Kind::StallBody:
        return "stall-body";
    }
    return "";
}

bool path_matches(const std::string& pattern, const std::string& path) {
    if (pattern.empty())
        return true;
    if (pattern.back() == '*')
        return path.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
    return pattern == path;
}

// A file that cannot be opened also ends in SimError, because parsing an empty stream fails;
// callers test for existence first when the file is optional.
Json read_json_file(const fs::path& file) {
    std::ifstream in(file);
    try {
        return Json::parse(in);
    } catch (const nlohmann::json::exception& e) {
        throw SimError(file.string() + " is not valid JSON: " + e.what());
    }
}

} // namespace

// Names compare without regard to case, as HTTP requires, and the first match wins. An absent
// header and an empty one both give an empty string.
std::string LoggedRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers)
        if (iequals(key, name))
            return value;
    return "";
}

// The form is searched before the query, and a form field that is present but empty still hides a
// query value of the same name.
std::string LoggedRequest::field(const std::string& name) const {
    for (const auto& [key, value] : form)
        if (key == name)
            return value;
    return lookup(query, name);
}

// Tells a field sent empty from one not sent, which the value from field() alone cannot do.
bool LoggedRequest::has_field(const std::string& name) const {
    auto has = [&](const Pairs& pairs) {
        return std::any_of(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == name; });
    };
    return has(form) || has(query);
}

// Gives the first matching fault in the order of injection and uses up one of its turns. With a
// count of 2 it serves two requests and is then removed; a count of zero or less is not
// decremented, so that fault stays until clear_faults.
std::optional<Fault> VornSimulator::Impl::take_fault(const std::string& path) {
    std::lock_guard lock(mutex);
    for (auto it = faults.begin(); it != faults.end(); ++it) {
        if (!path_matches(it->path, path))
            continue;
        // Copied before the erase below, which invalidates the iterator.
        Fault fault = *it;
        if (it->count > 0 && --it->count == 0)
            faults.erase(it);
        return fault;
    }
    return std::nullopt;
}

// Handles one request from either server, on that server's handler thread. The log entry exists
// from the start, but its status is filled in only at the end, which is what wait_for_count looks
// for.
void VornSimulator::Impl::dispatch(const httplib::Request& req, httplib::Response& res) {
    // Only the file handler answers ranges, with its own status and validators; the library
    // would otherwise cut any answer, whatever its status.
    const_cast<httplib::Request&>(req).ranges.clear();
    const std::size_t index = record(req);
    const LoggedRequest r = logged(index);
    // Taken before any waiting, so faults go to requests in order of arrival rather than in the
    // order their delays end.
    std::optional<Fault> fault = take_fault(req.path);
    double wait;
    {
        std::lock_guard lock(mutex);
        // Copied out under the lock because pause takes the same mutex itself.
        wait = delay;
    }
    if (wait > 0)
        pause(wait);
    if (!fault) {
        route(req, r, res, false);
    } else {
        switch (fault->kind) {
        case Fault::Kind::Respond:
            // The content type follows the first character of the body: '{' gives JSON, while
            // anything else, a JSON array included, goes out as plain text.
            answer_text(res, fault->status, fault->body,
                        !fault->body.empty() && fault->body.front() == '{' ? "application/json"
                                                                           : "text/plain");
            break;
        case Fault::Kind::Garbage:
            answer_text(res, 200, fault->body.empty() ? "<html><body>Bad gateway</body></html>" : fault->body,
                        "text/html");
            break;
        case Fault::Kind::Redirect:
            // Keeps the answer a redirect whatever status was injected: 307 stays 307, but 200
            // becomes 302.
            res.status = fault->status >= 300 && fault->status < 400 ? fault->status : 302;
            res.set_header("Location", fault->location);
            res.set_content("Moved to " + fault->location, "text/plain");
            break;
        case Fault::Kind::Delay:
            // Comes on top of the general delay: with set_delay(1) and a fault of 2 seconds the
            // request waits about 3. If the simulator stops meanwhile, the wait ends early and the
            // request is still routed.
            pause(fault->seconds);
            route(req, r, res, false);
            break;
        case Fault::Kind::Stall:
            // Blocks this handler thread until release_stalls or stop; the client then gets a 503.
            wait_for_release();
            answer_text(res, 503, "released");
            break;
        case Fault::Kind::Truncate:
        case Fault::Kind::StallBody: {
            // Asks route for the whole body because the lines below take it from res.body and cut
            // it; the status and other headers route has set remain.
            route(req, r, res, true);
            const std::string body = res.body;
            const std::string type = res.get_header_value("Content-Type");
            res.body.clear();
            // The content provider sets its own Content-Type, and httplib keeps headers in a
            // multimap, so the old one could otherwise be sent as well.
            res.headers.erase("Content-Type");
            // At least 2 is announced so that the promised length stays above the bytes sent, even
            // for tiny bodies. A body of 10 announces 10 and sends 5; a body of 0 or 1 announces 2
            // and sends none.
            const std::size_t announced = std::max<std::size_t>(body.size(), 2);
            const std::size_t sent = body.size() / 2;
            const bool stall = fault->kind == Fault::Kind::StallBody;
            res.set_content_provider(
                announced, type.empty() ? "application/octet-stream" : type,
                [this, body, sent, stall](size_t offset, size_t, httplib::DataSink& sink) {
                    if (offset == 0 && sent > 0)
                        return sink.write(body.data(), sent);
                    if (stall)
                        wait_for_release();
                    return false; // drops the connection
                });
            break;
        }
        }
    }
    std::function<void(const LoggedRequest&)> notify;
    LoggedRequest done;
    {
        std::lock_guard lock(mutex);
        auto& entry = log.at(index);
        // For a cut or stalled body this happens before the bytes go out, so a finished entry does
        // not mean the client has received the answer.
        entry.status = res.status;
        if (fault)
            entry.fault = fault_name(fault->kind);
        // The observer and the entry are copied so that the call happens without the lock; an
        // observer may then use the simulator's own methods without deadlock.
        notify = observer;
        done = entry;
    }
    changed.notify_all();
    if (notify)
        notify(done);
}

// ---------------------------------------------------------------- the simulator

VornSimulator::VornSimulator(SimOptions options) : m_impl(std::make_unique<Impl>()) {
    Impl& s = *m_impl;
    s.options = std::move(options);
    auto& settings = settingskit::settings();
    s.client_id = !s.options.client_id.empty() ? s.options.client_id : settings.text("VORN_CLIENT_ID");
    s.client_secret =
        !s.options.client_secret.empty() ? s.options.client_secret : settings.text("VORN_CLIENT_SECRET");
    if (s.client_id.empty() || s.client_secret.empty())
        throw SimError("no client id and secret: give them or set VORN_CLIENT_ID and VORN_CLIENT_SECRET");
    s.client_basic =
        "Basic " + QByteArray::fromStdString(s.client_id + ":" + s.client_secret).toBase64().toStdString();
    s.access_lifetime = s.options.access_lifetime;
    s.users = s.options.users;

    if (s.options.state_dir.empty()) {
        std::string pattern = (fs::temp_directory_path() / "kolvrane-vornsim-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so afterwards pattern holds the real folder
        // name.
        if (!::mkdtemp(pattern.data()))
            throw SimError("cannot make a temporary folder");
        s.state_dir = pattern;
        // Only a folder made here is deleted by the destructor; one given by the caller is left
        // alone.
        s.own_state_dir = true;
    } else {
        s.state_dir = s.options.state_dir;
        fs::create_directories(s.state_dir);
    }
    const std::string cert_dir = (fs::path(s.state_dir) / "certificates").string();
    // A ready server certificate takes precedence over a CA to sign with; with neither, a new set
    // is generated for the host.
    if (!s.options.cert_file.empty())
        s.certificates =
            SimCertificates::from_files(s.options.cert_file, s.options.key_file, s.options.ca_cert_file);
    else if (!s.options.ca_cert_file.empty())
        s.certificates =
            SimCertificates::from_ca(s.options.ca_cert_file, s.options.ca_key_file, cert_dir, s.options.host);
    else
        s.certificates = SimCertificates::generate(cert_dir, s.options.host);

    // Needs state_dir to be set already, and adds its users to those from the options.
    if (!s.options.catalog_dir.empty())
        load_catalog(s.options.catalog_dir);
    // Applied after the catalogue so that this text wins over the folder's news.txt.
    if (s.options.news)
        s.news = *s.options.news;

    s.server = std::make_unique<httplib::SSLServer>(s.certificates->server_certificate(),
                                                    s.certificates->server_key());
    if (!s.server->is_valid())
        throw SimError("invalid TLS set-up");
    // The handlers and threads hold this plain pointer, so Impl must outlive them; stop joins the
    // threads before Impl goes away.
    Impl* impl = m_impl.get();
    auto entry = [impl](const httplib::Request& req, httplib::Response& res) { impl->dispatch(req, res); };
    for (auto* server : {static_cast<httplib::Server*>(s.server.get())}) {
        server->set_tcp_nodelay(true);
        server->set_keep_alive_timeout(1); // idle connections end soon, so stopping is quick
        server->Get(".*", entry);
        server->Post(".*", entry);
        server->Put(".*", entry);
        server->Delete(".*", entry);
    }
    // A positive port is bound exactly or fails as -1; zero or less lets the system choose a free
    // one, and s.port then holds the real number.
    s.port = s.options.port > 0
                 ? (s.server->bind_to_port(s.options.host, s.options.port) ? s.options.port : -1)
                 : s.server->bind_to_any_port(s.options.host);
    if (s.port <= 0)
        throw SimError("cannot listen on " + s.options.host + ":" + std::to_string(s.options.port));
    s.thread = std::thread([impl] { impl->server->listen_after_bind(); });
    // Binding alone does not start the accept loop. A stop that came before the loop ran could be
    // missed, and the join would then hang.
    while (!s.server->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    // A negative number turns the statistics server off, 0 picks a free port and a positive one is
    // used as given. It answers GET only, through the same dispatch, so its requests share the log
    // and the faults.
    if (s.options.stats_port >= 0) {
        s.stats_server = std::make_unique<httplib::Server>();
        s.stats_server->set_keep_alive_timeout(1);
        s.stats_server->Get(".*", entry);
        s.stats_port =
            s.options.stats_port > 0
                ? (s.stats_server->bind_to_port(s.options.host, s.options.stats_port) ? s.options.stats_port
                                                                                      : -1)
                : s.stats_server->bind_to_any_port(s.options.host);
        if (s.stats_port <= 0) {
            // The main server thread is already running, and destroying a joinable std::thread
            // ends the program, so it must be joined before the throw.
            stop();
            throw SimError("cannot listen on " + s.options.host + ":" + std::to_string(s.options.stats_port));
        }
        s.stats_thread = std::thread([impl] { impl->stats_server->listen_after_bind(); });
        while (!s.stats_server->is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

VornSimulator::~VornSimulator() {
    stop();
    if (m_impl->own_state_dir) {
        // The error code version is used because an exception must not leave a destructor.
        std::error_code ec;
        fs::remove_all(m_impl->state_dir, ec);
    }
}

// Can be called again: joined threads are no longer joinable, so the destructor may follow an
// explicit call.
void VornSimulator::stop() {
    Impl& s = *m_impl;
    {
        // Set under the lock so that a waiter cannot test the flag, miss the notification and then
        // sleep on.
        std::lock_guard lock(s.mutex);
        s.stopping = true;
    }
    // Must come before the joins: a handler held in a stall or delay would otherwise keep its
    // server from finishing.
    s.changed.notify_all();
    if (s.server)
        s.server->stop();
    if (s.stats_server)
        s.stats_server->stop();
    if (s.thread.joinable())
        s.thread.join();
    if (s.stats_thread.joinable())
        s.stats_thread.join();
}

int VornSimulator::port() const {
    return m_impl->port;
}

std::string VornSimulator::url(const std::string& path) const {
    return m_impl->base_url() + path;
}

// Empty when the statistics server is turned off.
std::string VornSimulator::stats_url() const {
    if (!m_impl->stats_server)
        return "";
    return "http://" + m_impl->url_host() + ":" + std::to_string(m_impl->stats_port) + "/s";
}

const std::string& VornSimulator::ca_file() const {
    return m_impl->certificates->ca_file();
}

const std::string& VornSimulator::client_id() const {
    return m_impl->client_id;
}

const std::string& VornSimulator::client_secret() const {
    return m_impl->client_secret;
}

void VornSimulator::add_user(SimUser user) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->users.push_back(std::move(user));
}

void VornSimulator::set_access_lifetime(double seconds) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->access_lifetime = seconds;
}

// Moves simulated time without waiting, and calls add up: two of 60 seconds put the clock 120
// ahead. Tokens past their expiry on that clock then count as invalid.
void VornSimulator::advance_clock(double seconds) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->clock_offset += seconds;
}

void VornSimulator::revoke_all_tokens() {
    std::lock_guard lock(m_impl->mutex);
    m_impl->access_tokens.clear();
    m_impl->refresh_tokens.clear();
}

// The expiry moment itself is already too late: a token expiring at 1000 is valid at 999.9 but not
// at 1000.
bool VornSimulator::access_token_valid(const std::string& token) const {
    std::lock_guard lock(m_impl->mutex);
    auto it = m_impl->access_tokens.find(token);
    return it != m_impl->access_tokens.end() && m_impl->now() < it->second.expires_at;
}

bool VornSimulator::refresh_token_valid(const std::string& token) const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->refresh_tokens.count(token) > 0;
}

// Reads and checks each file before taking the lock, so a bad one throws while the users,
// catalogue, news and portal lists in use are still unchanged. The users, portal and news files
// are optional.
void VornSimulator::load_catalog(const std::string& dir) {
    SimCatalog catalog = SimCatalog::load(dir, m_impl->state_dir);
    std::vector<SimUser> users;
    if (fs::exists(fs::path(dir) / "users.json")) {
        Json list = read_json_file(fs::path(dir) / "users.json");
        if (!list.is_array())
            throw SimError("users.json must be a list of {\"username\", \"email\", \"password\"}");
        for (const auto& u : list) {
            // is_object has to be tested first, since value() throws on other JSON types. A
            // missing key yields null, which is not a string and so is refused too.
            if (!u.is_object() || !u.value("username", Json()).is_string() ||
                !u.value("email", Json()).is_string() || !u.value("password", Json()).is_string())
                throw SimError("users.json must be a list of {\"username\", \"email\", \"password\"}");
            users.push_back({u["username"], u["email"], u["password"]});
        }
    }
    Json portal;
    if (fs::exists(fs::path(dir) / "portal.json")) {
        portal = read_json_file(fs::path(dir) / "portal.json");
        if (!portal.is_object() || !portal.value("downloads", Json::object()).is_object() ||
            !portal.value("firmware_bundles", Json::array()).is_array())
            throw SimError("portal.json must hold {\"downloads\": {slug: [...]}, \"firmware_bundles\": [...]}");
    }
    std::optional<std::string> news;
    if (fs::exists(fs::path(dir) / "news.txt"))
        news = read_text_file((fs::path(dir) / "news.txt").string());
    std::lock_guard lock(m_impl->mutex);
    m_impl->catalog = std::move(catalog);
    // Users are added, not replaced, so loading the same folder twice lists them twice.
    m_impl->users.insert(m_impl->users.end(), users.begin(), users.end());
    if (news)
        m_impl->news = *news;
    // Without portal.json the value is still null and the earlier lists stay; with the file, a key
    // it leaves out resets its list to empty.
    if (portal.is_object()) {
        m_impl->portal_downloads = portal.value("downloads", Json::object());
        m_impl->firmware_bundles = portal.value("firmware_bundles", Json::array());
    }
}

void VornSimulator::set_catalog(const Json& catalog, const std::string& base_dir) {
    SimCatalog loaded = SimCatalog::from_json(catalog, base_dir, m_impl->state_dir);
    std::lock_guard lock(m_impl->mutex);
    m_impl->catalog = std::move(loaded);
    // Replacement files belong to URLs of the old catalogue and must not hide those of the new
    // one.
    m_impl->changed_files.clear();
}

void VornSimulator::set_news(std::string text) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->news = std::move(text);
}

void VornSimulator::inject(Fault fault) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->faults.push_back(std::move(fault));
}

// Uses take_fault's counting, so n requests matching the path get this status; zero or less makes
// the failure last until clear_faults. An empty path fails requests to any path.
void VornSimulator::fail_next(int n, int status, const std::string& path) {
    Fault fault;
    fault.kind = Fault::Kind::Respond;
    fault.count = n;
    fault.status = status;
    fault.path = path;
    fault.body = R"({"detail": "Simulated failure."})";
    inject(std::move(fault));
}

void VornSimulator::set_delay(double seconds) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->delay = seconds;
}

// Faults already taken by a running request carry on, and requests held in a stall still need
// release_stalls. Corrupted and changed files are left as they are.
void VornSimulator::clear_faults() {
    std::lock_guard lock(m_impl->mutex);
    m_impl->faults.clear();
    m_impl->delay = 0.0;
    m_impl->drops.clear();
    m_impl->ignore_ranges = false;
}

void VornSimulator::corrupt_file(const std::string& url_path, bool corrupt) {
    std::lock_guard lock(m_impl->mutex);
    if (corrupt)
        m_impl->corrupt.insert(url_path);
    else
        m_impl->corrupt.erase(url_path);
}

void VornSimulator::set_file_validator(Validator validator) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->validator = validator;
}

// A count of 0 removes the rule for this path; any other replaces the earlier rule rather than
// adding to it.
void VornSimulator::drop_file_after(const std::string& url_path, std::uint64_t bytes, int count) {
    std::lock_guard lock(m_impl->mutex);
    if (count == 0)
        m_impl->drops.erase(url_path);
    else
        m_impl->drops[url_path] = {bytes, count};
}

void VornSimulator::ignore_ranges(bool ignore) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->ignore_ranges = ignore;
}

void VornSimulator::change_file(const std::string& url_path, const std::string& content) {
    int generation;
    {
        std::lock_guard lock(m_impl->mutex);
        // Each call reserves its own number, so a new version gets a new file name and does not
        // overwrite one that a request may still be reading.
        generation = ++m_impl->file_generation;
    }
    const fs::path folder = fs::path(m_impl->state_dir) / "changed";
    fs::create_directories(folder);
    const fs::path local = folder / std::to_string(generation);
    {
        // The inner block closes the stream, which flushes it, before the file is hashed from
        // disk.
        std::ofstream out(local, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        if (!out)
            throw SimError("cannot write " + local.string());
    }
    SimFile file{local.string(), content.size(), toolkit::file_sha512(local.string())};
    // Writing and hashing are done without the lock; the URL switches to the new file only here,
    // when its size and hash are known.
    std::lock_guard lock(m_impl->mutex);
    m_impl->changed_files[url_path] = std::move(file);
}

void VornSimulator::release_stalls() {
    {
        std::lock_guard lock(m_impl->mutex);
        ++m_impl->stall_generation;
    }
    m_impl->changed.notify_all();
}

// Returns a snapshot that later requests do not change, including entries whose handling has not
// finished.
std::vector<LoggedRequest> VornSimulator::requests() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->log;
}

std::vector<LoggedRequest> VornSimulator::requests(const std::string& path) const {
    std::vector<LoggedRequest> out;
    // The entries belong to the temporary copy from requests(), so moving them out leaves the real
    // log intact.
    for (auto& r : requests())
        if (r.path == path)
            out.push_back(std::move(r));
    return out;
}

// Includes requests still being handled, whereas wait_for_count counts only finished ones.
int VornSimulator::count(const std::string& path) const {
    return static_cast<int>(requests(path).size());
}

// True as soon as n requests for this exact path have a status, false if the limit passes first. A
// request held in a stall has none yet and does not count.
bool VornSimulator::wait_for_count(const std::string& path, int n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_impl->mutex);
    return m_impl->changed.wait_for(lock, limit, [&] {
        return std::count_if(m_impl->log.begin(), m_impl->log.end(),
                             [&](const auto& r) { return r.path == path && r.status != 0; }) >= n;
    });
}

void VornSimulator::clear_log() {
    std::lock_guard lock(m_impl->mutex);
    m_impl->log.clear();
    m_impl->installs.clear();
    m_impl->uploads.clear();
}

std::vector<VornSimulator::Json> VornSimulator::installs() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->installs;
}

std::vector<VornSimulator::Json> VornSimulator::uploads() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->uploads;
}

// Replaces the earlier observer; an empty function turns the calls off. It runs on the handler
// threads, so calls can overlap, and a request already finishing may still call the old one.
void VornSimulator::set_observer(std::function<void(const LoggedRequest&)> observer) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->observer = std::move(observer);
}

} // namespace vornsim
