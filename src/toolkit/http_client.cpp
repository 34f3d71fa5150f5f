/*
 * Runs blocking HTTP requests on one reusable libcurl easy handle. The public GET, POST and form
 * calls all end in one routine, which resets the handle, sets its options, performs the transfer
 * and turns failures into HttpError. While it runs, C callbacks fill a per-request state object:
 * header lines build the response head, and body pieces go to the caller's handler or into the
 * response. A handler's exception is parked there until libcurl has returned. The percent-encoding
 * helpers at the end are independent of the client.
 */
#include "toolkit/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <exception>
#include <mutex>
#include <stdexcept>

namespace toolkit {

namespace {

// The size check comes first because std::equal reads as many characters from b as a has. The
// casts matter because tolower is undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Returns a view into the same buffer, so the result lives only as long as the input. Line breaks
// are stripped at the end only, where header lines carry their CR LF.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// If the initialisation throws, call_once leaves the flag unset, so the next client constructed
// tries again.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            throw HttpError("HTTP library initialisation failed", CURLE_FAILED_INIT, false);
    });
}

// State of one transfer, reached from the library's C callbacks.
struct Transfer {
    // Points at the caller's handlers, which must outlive the transfer.
    const HttpHandlers* handlers = nullptr;
    HttpResponse response;
    bool head_delivered = false;
    // Set when a handler throws during body delivery; perform rethrows it after libcurl has
    // returned.
    std::exception_ptr failure;

    // Called before every body piece and once more after the transfer, so a response without a
    // body still gets its head reported. The flag is set before the handler runs, so a handler
    // that throws is not called again.
    void deliver_head() {
        if (head_delivered)
            return;
        head_delivered = true;
        if (handlers->on_head)
            handlers->on_head(response);
    }
};

// libcurl calls this once per header line, status lines and the closing blank line included. Any
// return value other than n would abort the transfer.
size_t on_header_line(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    std::string_view line = trim(std::string_view(data, n));
    if (line.starts_with("HTTP/")) {
        // A new response begins (after a followed redirect or an interim 1xx answer).
        t->response.headers.clear();
        t->response.reason.clear();
        // For "HTTP/1.1 404 Not Found", rest is "404 Not Found", code is "404" and the reason is
        // "Not Found". A line that ends after the code, as in HTTP/2, leaves the reason empty.
        auto first = line.find(' ');
        if (first != std::string_view::npos) {
            std::string_view rest = line.substr(first + 1);
            auto second = rest.find(' ');
            std::string_view code = rest.substr(0, second);
            long status = 0;
            std::from_chars(code.data(), code.data() + code.size(), status);
            t->response.status = status;
            if (second != std::string_view::npos)
                t->response.reason = std::string(trim(rest.substr(second + 1)));
        }
        return n;
    }
    // Splits at the first colon, so a value such as a URL keeps its own colons. The blank line
    // that ends the head has none and is skipped.
    auto colon = line.find(':');
    if (colon != std::string_view::npos)
        t->response.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                         std::string(trim(line.substr(colon + 1))));
    return n;
}

size_t on_body_data(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    // An exception must not unwind through libcurl's C frames, so it is caught here and kept for
    // perform to rethrow.
    try {
        t->deliver_head();
        if (t->handlers->on_body)
            t->handlers->on_body(std::string_view(data, n));
        else
            t->response.body.append(data, n);
    } catch (...) {
        t->failure = std::current_exception();
        return 0; // any count other than n aborts the transfer
    }
    return n;
}

} // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (iequals(key, name))
            return value;
    return std::nullopt;
}

// The whole text must be a number: "120" gives 120, while an empty value, "12, 12" or a number
// beyond 64 bits gives no length.
std::optional<std::uint64_t> HttpResponse::content_length() const {
    auto encoding = header("Transfer-Encoding");
    if (encoding && encoding->find("chunked") != std::string::npos)
        return std::nullopt;
    auto text = header("Content-Length");
    if (!text)
        return std::nullopt;
    std::uint64_t length = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), length);
    if (ec != std::errc() || end != text->data() + text->size())
        return std::nullopt;
    return length;
}

struct HttpClient::Impl {
    CURL* handle = nullptr;
    // Registered with libcurl as its error buffer; as a member it stays valid for as long as the
    // handle may write to it.
    char error[CURL_ERROR_SIZE] = {};

    // A non-null post_body makes the request a POST, even with an empty body; a non-null form
    // makes it a multipart POST; with neither it is a GET.
    HttpResponse perform(const std::string& url, const HttpOptions& options, const HttpHandlers& handlers,
                         const std::string_view* post_body, std::string_view content_type,
                         const std::vector<MultipartField>* form = nullptr) {
        // Clears every option of the previous request, including pointers to its finished locals,
        // but keeps open connections for reuse. Options skipped below therefore have the library's
        // defaults.
        curl_easy_reset(handle);
        error[0] = 0;
        Transfer transfer;
        transfer.handlers = &handlers;

        curl_slist* header_list = nullptr;
        for (const auto& h : options.headers)
            header_list = curl_slist_append(header_list, h.c_str());
        if (post_body) {
            std::string type = "Content-Type: " + std::string(content_type);
            header_list = curl_slist_append(header_list, type.c_str());
        }
        // libcurl does not copy the list, so it has to live until the transfer is over; the owner
        // also frees it when something below throws.
        std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers_owner(header_list,
                                                                                  &curl_slist_free_all);

        curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
        // Keeps libcurl from using signals for its time-outs, which is unsuitable in a program
        // with several threads.
        curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error);
        curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!options.ca_file.empty()) {
            curl_easy_setopt(handle, CURLOPT_CAINFO, options.ca_file.c_str());
            // Clears the built-in certificate directory, so that only the given file decides which
            // issuers are accepted.
            curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
        } else {
            // The system's own store where the TLS backend can read it (Windows); the built-in
            // bundle path elsewhere.
            curl_easy_setopt(handle, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
        }
        if (options.connect_timeout.count() > 0)
            curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                             static_cast<long>(options.connect_timeout.count()));
        if (options.timeout.count() > 0)
            curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
        if (options.stall_timeout.count() > 0) {
            // Below one byte a second for that long counts as no progress.
            const long seconds = static_cast<long>((options.stall_timeout.count() + 999) / 1000);
            curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
            curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, seconds);
        }
        if (options.max_redirects > 0) {
            curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
            curl_easy_setopt(handle, CURLOPT_MAXREDIRS, static_cast<long>(options.max_redirects));
        }
        if (options.buffer_size > 0)
            curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, static_cast<long>(options.buffer_size));
        if (header_list)
            curl_easy_setopt(handle, CURLOPT_HTTPHEADER, header_list);
        if (post_body) {
            curl_easy_setopt(handle, CURLOPT_POST, 1L);
            // The size must be set before the body: COPYPOSTFIELDS copies at once and would
            // otherwise measure the data up to its first zero byte.
            curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
            curl_easy_setopt(handle, CURLOPT_COPYPOSTFIELDS, post_body->data());
        }
        // Owns the form until perform returns, since libcurl reads the parts during the transfer.
        std::unique_ptr<curl_mime, decltype(&curl_mime_free)> mime(nullptr, &curl_mime_free);
        if (form) {
            mime.reset(curl_mime_init(handle));
            for (const auto& field : *form) {
                curl_mimepart* part = curl_mime_addpart(mime.get());
                curl_mime_name(part, field.name.c_str());
                // A non-empty file_path wins over data.
                CURLcode rc = field.file_path.empty()
                                  ? curl_mime_data(part, field.data.data(), field.data.size())
                                  : curl_mime_filedata(part, field.file_path.c_str());
                if (rc != CURLE_OK)
                    throw HttpError("Cannot add the form part " + field.name + ": " + curl_easy_strerror(rc),
                                    static_cast<int>(rc), false);
                if (!field.filename.empty())
                    curl_mime_filename(part, field.filename.c_str());
                if (!field.content_type.empty())
                    curl_mime_type(part, field.content_type.c_str());
            }
            curl_easy_setopt(handle, CURLOPT_MIMEPOST, mime.get());
        }
        curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &on_header_line);
        curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body_data);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);

        CURLcode rc = curl_easy_perform(handle);
        // Checked before rc, because a handler's exception also makes libcurl report a write
        // error, which would hide the real cause.
        if (transfer.failure)
            std::rethrow_exception(transfer.failure);
        if (rc != CURLE_OK) {
            // The buffer holds the more specific message but can be empty, in which case the
            // generic text for the code is used.
            std::string message = error[0] ? std::string(error) : std::string(curl_easy_strerror(rc));
            throw HttpError(message, static_cast<int>(rc), rc == CURLE_OPERATION_TIMEDOUT);
        }
        long status = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        if (status != 0)
            transfer.response.status = status;
        char* effective = nullptr;
        curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &effective);
        // The effective URL belongs to the handle, so it is copied here before a later request can
        // replace it.
        transfer.response.url = effective ? effective : url;
        transfer.deliver_head();
        // The move is spelled out because a member of a local variable is not moved implicitly on
        // return.
        return std::move(transfer.response);
    }
};

HttpClient::HttpClient() : m_impl(std::make_unique<Impl>()) {
    global_init();
    m_impl->handle = curl_easy_init();
    if (!m_impl->handle)
        throw HttpError("Cannot create an HTTP connection handle", CURLE_FAILED_INIT, false);
}

HttpClient::~HttpClient() {
    if (m_impl && m_impl->handle)
        curl_easy_cleanup(m_impl->handle);
}

HttpClient::HttpClient(HttpClient&& other) noexcept = default;
// Impl does not close its handle itself, so the current one is cleaned up before the pointer is
// replaced. The moved-from client holds a null m_impl, which the destructor allows for but the
// request methods do not.
HttpClient& HttpClient::operator=(HttpClient&& other) noexcept {
    if (this != &other) {
        if (m_impl && m_impl->handle)
            curl_easy_cleanup(m_impl->handle);
        m_impl = std::move(other.m_impl);
    }
    return *this;
}

HttpResponse HttpClient::get(const std::string& url, const HttpOptions& options,
                             const HttpHandlers& handlers) {
    return m_impl->perform(url, options, handlers, nullptr, {});
}

HttpResponse HttpClient::post(const std::string& url, std::string_view body, std::string_view content_type,
                              const HttpOptions& options, const HttpHandlers& handlers) {
    return m_impl->perform(url, options, handlers, &body, content_type);
}

HttpResponse HttpClient::post_multipart(const std::string& url, const std::vector<MultipartField>& fields,
                                        const HttpOptions& options, const HttpHandlers& handlers) {
    return m_impl->perform(url, options, handlers, nullptr, {}, &fields);
}

// Meant for single components rather than whole URLs, since separators are encoded too: "/" is
// 0x2F and becomes "%2F". Multi-byte characters get one escape per byte. The unsigned loop
// variable keeps c >> 4 within 0 to 15 as an index.
std::string url_escape(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Decodes in one pass: "%2F" gives 2 * 16 + 15 = 47, "/", and "%2541" gives "%41". Incomplete or
// non-hex escapes such as "%4" or "%zz" are copied unchanged, and "+" stays a plus sign.
std::string url_unescape(std::string_view text) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = digit(text[i + 1]), lo = digit(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

} // namespace toolkit
