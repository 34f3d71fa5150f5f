#pragma once
// A real HTTPS server on 127.0.0.1 (port chosen by the system) for tests and benchmarks, with a
// certificate authority made at start and routes each test configures. Plain HTTP on request.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct x509_st;
struct evp_pkey_st;

namespace httplib {
struct Request;
struct Response;
} // namespace httplib

namespace testsupport {

/// A certificate authority and a server certificate for 127.0.0.1 with fresh keys, made once per
/// process. The CA certificate is written to a PEM file (removed at exit) that clients trust.
class TestCertificates {
public:
    static const TestCertificates& instance();
    const std::string& ca_file() const { return m_ca_file; }
    x509_st* server_certificate() const { return m_server_cert; }
    evp_pkey_st* server_key() const { return m_server_key; }
    ~TestCertificates();

private:
    TestCertificates();
    std::string m_folder;
    std::string m_ca_file;
    x509_st* m_server_cert = nullptr;
    evp_pkey_st* m_server_key = nullptr;
};

struct RecordedRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> params; ///< query parameters
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string header(const std::string& name) const;
};

class HttpsServer {
public:
    enum class Framing { content_length, chunked };
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    /// Starts listening at once; `tls` false gives a plain HTTP server.
    explicit HttpsServer(bool tls = true);
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    int port() const;
    /// "https://127.0.0.1:PORT" followed by `path`.
    std::string url(const std::string& path = "") const;
    const std::string& ca_file() const { return TestCertificates::instance().ca_file(); }

    /// A fixed body; with `Framing::chunked` no Content-Length is sent.
    void serve(const std::string& path, std::string body, Framing framing = Framing::content_length);
    void serve_status(const std::string& path, int status, std::string body = "");
    void redirect(const std::string& path, const std::string& location, int status = 302);
    /// A file on disk, streamed with its length.
    void serve_file(const std::string& path, const std::string& file);
    /// Announces twice the length of `first_part`, sends it, then sends nothing more until the
    /// server stops.
    void stall(const std::string& path, std::string first_part);
    /// Announces `announced` bytes, sends `body` (shorter) and drops the connection.
    void truncate(const std::string& path, std::string body, std::size_t announced);
    /// Any other answer (GET and POST).
    void handle(const std::string& path, Handler handler);
    /// Requests for `path` are held, unanswered, until `release(path)` or the server stops.
    void hold(const std::string& path);
    void release(const std::string& path);

    /// Every request received so far (recorded when it arrives, before any hold).
    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests(const std::string& path) const;
    int count(const std::string& path) const;
    /// Waits until `path` has had at least `n` requests; false when `limit` passes first.
    bool wait_for_count(const std::string& path, int n,
                        std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace testsupport
