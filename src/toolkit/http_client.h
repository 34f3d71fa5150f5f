#pragma once
// A blocking HTTP(S) client over libcurl for worker threads. Certificates are always verified;
// redirects are followed only when asked, so callers that handle redirects themselves see them.
#include "frame/errors.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace toolkit {

/// The request could not be completed: no connection, TLS failure, time-out, broken transfer.
class HttpError : public frame::KolvraneError {
public:
    HttpError(const std::string& message, int code, bool timed_out)
        : KolvraneError(message), m_code(code), m_timed_out(timed_out) {}
    /// The transfer library's error code.
    int code() const { return m_code; }
    bool timed_out() const { return m_timed_out; }

private:
    int m_code;
    bool m_timed_out;
};

struct HttpOptions {
    /// Trusted certificates (PEM file); empty: the platform's default store. Verification of the
    /// chain and the host name stays on either way.
    std::string ca_file;
    /// Limit for establishing the connection; zero: the library's default.
    std::chrono::milliseconds connect_timeout{0};
    /// Limit for the whole request; zero: none.
    std::chrono::milliseconds timeout{0};
    /// Inactivity limit: the request ends when no byte moved for this long (whole seconds, at
    /// least one); zero: none.
    std::chrono::milliseconds stall_timeout{0};
    /// How many redirects to follow; zero: a redirect is returned as the response.
    int max_redirects = 0;
    /// Extra request headers, each "Name: value".
    std::vector<std::string> headers;
    /// Receive buffer size in bytes; zero: the library's default.
    std::size_t buffer_size = 0;
};

struct HttpResponse {
    long status = 0;
    std::string reason;
    /// Headers of the final response, in the order received.
    std::vector<std::pair<std::string, std::string>> headers;
    /// The body, when no body handler took it.
    std::string body;
    /// The URL of the final response (after followed redirects).
    std::string url;

    /// First header of that name (case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
    /// The announced body length; empty when the body is chunked or the length is not given.
    std::optional<std::uint64_t> content_length() const;
    bool ok() const { return status >= 200 && status < 300; }
};

struct HttpHandlers {
    /// Status and headers of the final response, once, before its first body byte (or at the end
    /// of a response without body).
    std::function<void(const HttpResponse& head)> on_head;
    /// Each piece of the body as it arrives; when given, the response's `body` stays empty.
    std::function<void(std::string_view chunk)> on_body;
};

/// One part of a multipart form ("multipart/form-data").
struct MultipartField {
    std::string name;
    /// The value, or the content of a file part given in memory.
    std::string data;
    /// A file part's content read from this file instead of `data`.
    std::string file_path;
    /// Non-empty: the part is a file with this name.
    std::string filename;
    /// The part's type (file parts); empty: the library's choice.
    std::string content_type;
};

/// One reusable connection handle; not shared between threads. Exceptions thrown by handlers
/// abort the transfer and reach the caller unchanged.
class HttpClient {
public:
    HttpClient();
    ~HttpClient();
    HttpClient(HttpClient&& other) noexcept;
    HttpClient& operator=(HttpClient&& other) noexcept;
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    /// Throws HttpError when no response could be received; HTTP error statuses are responses.
    HttpResponse get(const std::string& url, const HttpOptions& options = {},
                     const HttpHandlers& handlers = {});
    HttpResponse post(const std::string& url, std::string_view body, std::string_view content_type,
                      const HttpOptions& options = {}, const HttpHandlers& handlers = {});
    /// A POST of a multipart form; the library writes the boundary and the parts' headers.
    HttpResponse post_multipart(const std::string& url, const std::vector<MultipartField>& fields,
                                const HttpOptions& options = {}, const HttpHandlers& handlers = {});

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

/// Percent-encodes everything but unreserved characters.
std::string url_escape(std::string_view text);
/// Decodes percent escapes.
std::string url_unescape(std::string_view text);

} // namespace toolkit
