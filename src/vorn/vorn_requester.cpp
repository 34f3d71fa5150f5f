#include "vorn/vorn_requester.h"

#include "frame/errors.h"
#include "frame/log.h"
#include "frame/resources.h"
#include "frame/settings.h"
#include "frame/threads.h"
#include "platform/os.h"
#include "platform/ui_language.h"

#include <QUrl>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

namespace vorn {

namespace {

using Json = nlohmann::ordered_json;
using SteadyClock = std::chrono::steady_clock;

// The sizes must match first, because std::equal reads as many characters from b as a has. The
// casts are needed since std::tolower is undefined for a negative char.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Works byte by byte, so a UTF-8 character becomes one escape per byte. A literal plus must be
// escaped because a bare one means a space: "a b+c" becomes "a+b%2Bc", where 0x2B gives hex[2] and
// hex[11].
void append_quoted(std::string& out, std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~' || c == '@') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
}

// The text a form value is sent as.
std::string form_text(const Json& value) {
    if (value.is_null())
        return "";
    // Strings leave before the dump below, which would wrap them in JSON quotes. Numbers come out
    // of dump as plain digits, and a nested map or list as its JSON text.
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_boolean())
        return value.get<bool>() ? "True" : "False";
    return value.dump();
}

// A 307 asks for the same method and body again, but send repeats a redirected POST as a GET
// without body. It is therefore followed for GET only; a POST that gets one ends in VornHttpError,
// as does a 308 for either method.
bool followed_redirect(long status, const std::string& method) {
    if (method == "GET")
        return status == 301 || status == 302 || status == 303 || status == 307;
    return status == 301 || status == 302 || status == 303;
}

// Fractions of a millisecond are cut off, so 0.0004 s would become 0; the lower bound of 1 keeps a
// small remainder from turning into a zero limit.
std::chrono::milliseconds millis(double seconds) {
    return std::chrono::milliseconds(std::max<long long>(1, static_cast<long long>(seconds * 1000.0)));
}

// Only a body of zero bytes counts as an empty map; one of blanks alone fails to parse. The
// parser's exception is replaced so that callers meet the client's own error type.
Json parse_answer(const toolkit::HttpResponse& response) {
    if (response.body.empty())
        return Json::object();
    try {
        return Json::parse(response.body);
    } catch (const nlohmann::json::exception& e) {
        throw VornJsonError("The answer of " + response.url + " is not JSON: " + e.what());
    }
}

} // namespace

std::optional<std::string> PreparedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (iequals(key, name))
            return value;
    return std::nullopt;
}

// Example: {"a": null, "b": [1, true], "c": "x y"} gives "a=&b=1&b=True&c=x+y". An empty list adds
// no pair at all, so its key is missing from the body.
std::string encode_form(const Json& data) {
    std::string out;
    auto pair = [&out](const std::string& key, const Json& value) {
        if (!out.empty())
            out += '&';
        append_quoted(out, key);
        out += '=';
        append_quoted(out, form_text(value));
    };
    for (const auto& [key, value] : data.items()) {
        if (value.is_array()) {
            for (const auto& element : value)
                pair(key, element);
        } else {
            pair(key, value);
        }
    }
    return out;
}

std::string get_lang() {
    try {
        std::string tag = platform::user_ui_locale();
        std::replace(tag.begin(), tag.end(), '_', '-');
        return tag;
    } catch (const std::exception& ex) {
        // A locale without a language (C, POSIX) is a choice, not a fault: say it once.
        static std::once_flag said;
        std::call_once(said, [&] { frame::i("No user language known (", ex.what(), "): asking for any"); });
        return "*";
    } catch (...) {
        frame::e("Cannot determine the user's language:", frame::describe_current_exception());
        return "*";
    }
}

std::string ca_bundle_file() {
    auto& s = settingskit::settings();
    if (s.flag("NOCV"))
        return "";
    std::string file = s.text("VORN_CA_FILE");
    if (!file.empty())
        return file;
    file = frame::resource({"cacert.pem"});
    // Only macOS gets this second place to look. Elsewhere the resource path is returned even if
    // no file is there, and so is a path from VORN_CA_FILE on every system.
    if (platform::current_os() == platform::Os::MacOS && !std::filesystem::exists(file)) {
        frame::d("Manually specifying pem file");
        // The copy beside the resource folder.
        file = (std::filesystem::path(frame::resource()).parent_path() / "cacert.pem").generic_string();
    }
    return file;
}

// ---------------------------------------------------------------- worker pool

struct VornRequester::Pool {
    using Task = std::function<void(toolkit::HttpClient&)>;

    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Task> tasks;
    bool closed = false;
    std::vector<std::thread> threads;

    void run() {
        // Built with the first task and kept for the later ones, so each worker uses a client that
        // no other thread touches.
        std::optional<toolkit::HttpClient> client;
        for (;;) {
            Task task;
            {
                std::unique_lock lock(mutex);
                ready.wait(lock, [&] { return closed || !tasks.empty(); });
                // An empty list after the wait means the pool is closed. Tasks still queued at
                // closing are taken first, so a closed pool finishes its work before the threads
                // end.
                if (tasks.empty())
                    return; // closed and drained
                task = std::move(tasks.front());
                tasks.pop_front();
            }
            try {
                if (!client)
                    client.emplace();
                task(*client);
            } catch (...) {
                // The task completes its future itself; this is only the connection handle.
                toolkit::log_current_failure("Request worker");
            }
        }
    }

    void close(bool wait) {
        std::vector<std::thread> joinable;
        {
            std::lock_guard lock(mutex);
            closed = true;
            // Without wait the threads stay in the vector, so a later close(true) can still join
            // them. Taking them out under the lock means that two waiting calls cannot join the
            // same thread, and the joins happen unlocked because workers need the mutex to finish.
            if (wait)
                joinable.swap(threads);
        }
        ready.notify_all();
        for (auto& t : joinable) {
            if (t.get_id() == std::this_thread::get_id())
                t.detach(); // a worker that shuts its own pool down cannot wait for itself
            else if (t.joinable())
                t.join();
        }
    }
};

VornRequester::VornRequester(std::string user_agent, double timeout, int workers)
    : m_user_agent(std::move(user_agent)), m_timeout(timeout), m_lang(get_lang()),
      m_ca_file(ca_bundle_file()), m_auth(std::make_unique<VornAuthHandler>()),
      m_pool(std::make_shared<Pool>()) {
    frame::d("Using ca_cert_pem_file:", m_ca_file.empty() ? "the platform's store" : m_ca_file);
    // Zero or negative counts still give one worker, as queued work would otherwise wait forever.
    // Each thread holds its own share of the pool, which keeps the mutex and task list alive for a
    // worker that close had to detach.
    for (int k = 0; k < std::max(1, workers); ++k)
        m_pool->threads.push_back(
            frame::start_thread("REQUEST_to_vorn_" + std::to_string(k), [pool = m_pool] { pool->run(); }));
}

VornRequester::~VornRequester() {
    m_pool->close(true);
}

void VornRequester::shutdown(bool wait) {
    m_pool->close(wait);
}

PreparedRequest VornRequester::prepare_request(const std::string& url, const Json& data) const {
    PreparedRequest request;
    request.url = url;
    request.headers.emplace_back("User-Agent", m_user_agent);
    // Only null and an empty map count as no data. An empty string still makes a POST with an
    // empty body, and a non-empty string is sent as it stands, without form encoding.
    const bool has_data = !data.is_null() && !(data.is_object() && data.empty());
    if (!has_data) {
        request.method = "GET";
        return request;
    }
    request.method = "POST";
    request.body = data.is_string() ? data.get<std::string>() : encode_form(data);
    request.headers.emplace_back("Content-Length", std::to_string(request.body->size()));
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded;charset=utf-8");
    request.headers.emplace_back("Accept-Language", m_lang);
    return request;
}

toolkit::HttpResponse VornRequester::send(toolkit::HttpClient& client, std::string url, Json data,
                                          double connect_timeout, double total_timeout,
                                          double stall_timeout) const {
    // One deadline covers all hops. With a total of 120 s and 50 s spent on the first hop, the
    // second gets 70 s, and its connect limit is cut to what is left if that is less.
    const auto deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                                   std::chrono::duration<double>(total_timeout));
    const std::string login_url = vorn::url(URLs::LOGIN);
    // Credentials go to the host they were meant for only, never on along a redirect elsewhere.
    const QUrl origin(QString::fromStdString(url));
    // Once false it stays false for the rest of the chain, even if a later hop leads back to the
    // first host.
    bool authorize = true;
    for (int hop = 0;; ++hop) {
        PreparedRequest request = prepare_request(url, data);
        toolkit::HttpOptions options;
        options.ca_file = m_ca_file;
        const double left = std::chrono::duration<double>(deadline - SteadyClock::now()).count();
        if (left <= 0)
            throw VornNetworkError("Request to " + url + " timed out", true);
        options.timeout = millis(left);
        options.connect_timeout = millis(std::min(left, connect_timeout));
        if (stall_timeout > 0)
            options.stall_timeout = millis(stall_timeout);
        std::string content_type;
        for (const auto& [key, value] : request.headers) {
            // The content type travels as a separate argument of post, so it is kept out of the
            // general header list.
            if (iequals(key, "Content-Type"))
                content_type = value;
            else
                options.headers.push_back(key + ": " + value);
        }
        if (authorize)
            options.headers.push_back("Authorization: " +
                                      m_auth->authorization(url, request.body.value_or(""), login_url));

        toolkit::HttpResponse response;
        try {
            response = request.body ? client.post(url, *request.body, content_type, options)
                                    : client.get(url, options);
        } catch (const toolkit::HttpError& e) {
            throw VornNetworkError(std::string(e.what()) + " (" + url + ")", e.timed_out());
        }
        auto location = response.header("Location");
        // A redirect status without a Location header also ends the loop here and is reported as
        // an HTTP error.
        if (!followed_redirect(response.status, request.method) || !location) {
            if (!response.ok())
                throw VornHttpError(response.status, response.reason, url);
            return response;
        }
        // Hops count from 0, so ten redirects are followed and the eleventh, met at hop 10,
        // throws.
        if (hop >= max_redirects)
            throw VornNetworkError("Too many redirects from " + url, false);
        const QUrl current(QString::fromStdString(url));
        // Resolving against the current address lets the service send a relative Location such as
        // "/user".
        const QUrl next = current.resolved(QUrl(QString::fromStdString(*location)));
        // Tokens never travel in clear text: no step down from HTTPS.
        if (current.scheme() == "https" && next.scheme() != "https")
            throw VornNetworkError("Refused redirect from " + url + " to " + next.toString().toStdString(),
                                   false);
        // Compares with the first address, not the previous hop. Default ports are filled in, so
        // an HTTPS address with an explicit 443 equals one without a port.
        if (next.host().compare(origin.host(), Qt::CaseInsensitive) != 0 ||
            next.port(next.scheme() == "https" ? 443 : 80) !=
                origin.port(origin.scheme() == "https" ? 443 : 80))
            authorize = false;
        frame::d("Redirected", response.status, "from", url, "to", next.toString().toStdString());
        url = next.toString(QUrl::FullyEncoded).toStdString();
        if (request.method == "POST")
            data = nullptr; // re-sent as a GET without body
    }
}

// The closed check and the push share one lock. If they were separate, the last worker could leave
// in between and the future would stay without a result. The refusal is thrown to the caller
// directly, while failures of the work itself travel through the future.
template <class T, class F> Future<T> VornRequester::queue(F work) {
    Promise<T> promise;
    Future<T> future = promise.future();
    {
        std::lock_guard lock(m_pool->mutex);
        if (m_pool->closed)
            throw VornShutDown("The requester is shut down and takes no more requests");
        m_pool->tasks.push_back([promise, work = std::move(work)](toolkit::HttpClient& client) mutable {
            try {
                promise.set_value(work(client));
            } catch (...) {
                promise.set_exception(std::current_exception());
            }
        });
    }
    m_pool->ready.notify_one();
    return future;
}

Future<Json> VornRequester::request(URLs endpoint, Json data) {
    // The address is worked out on the caller's thread and the answer is parsed on the worker, so
    // a parse error lands in the future. m_timeout serves as both connect and stall limit.
    return queue<Json>(
        [this, address = vorn::url(endpoint), data = std::move(data)](toolkit::HttpClient& client) {
            return parse_answer(send(client, address, data, m_timeout, json_total_limit, m_timeout));
        });
}

Future<toolkit::HttpResponse> VornRequester::plain_request(URLs endpoint, Json data) {
    return queue<toolkit::HttpResponse>(
        [this, address = vorn::url(endpoint), data = std::move(data)](toolkit::HttpClient& client) {
            // No stall limit is passed, so only the connect and total limits apply. A status that
            // is not a success still becomes an error rather than a raw response.
            return send(client, address, data, plain_connect_timeout, plain_timeout);
        });
}

VornHttpError::VornHttpError(long code, const std::string& reason, const std::string& url)
    : VornException("HTTP Error " + std::to_string(code) + (reason.empty() ? "" : ": " + reason) + " (" +
                    url + ")"),
      m_code(code) {}

} // namespace vorn
