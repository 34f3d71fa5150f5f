/*
 * Runs an httplib server on a thread of its own, over TLS with certificates made in the process or
 * over plain HTTP, and answers from a table of routes that tests may change while it runs. GET and
 * POST requests go through one dispatch, which logs the request, waits while its path is held,
 * then copies the route's handler and calls it outside the lock. One mutex guards the routes,
 * holds, log and stop flag, and one condition variable wakes held requests, stalled answers and
 * waiting tests. Helpers such as serve and truncate only install a handler, so the latest one for
 * a path wins.
 */
#include "support/https_server.h"

#include <httplib.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace testsupport {

namespace {

struct KeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
    void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

// Throws naming the failed step; keys and certificates already owned by a Key or Cert are freed as
// the exception unwinds.
void require(bool ok, const char* what) {
    if (!ok)
        throw std::runtime_error(std::string("test certificate: ") + what + " failed");
}

// The context hands the extension parser both certificates: "hash" is computed from the subject's
// public key, and "keyid" refers to the issuer's key identifier. X509_add_ext stores a copy, so
// the original is freed here.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    require(ext != nullptr, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Without an issuer the certificate names and signs itself, which makes a root; otherwise it takes
// the issuer's subject name and is signed with `issuer_key`. `issuer` and `issuer_key` must
// therefore be given together. `ca` only chooses the extensions.
Cert make_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
    Cert cert(X509_new());
    require(cert != nullptr, "X509_new");
    // X.509 versions count from zero: 2 means version 3, the one that allows extensions.
    X509_set_version(cert.get(), 2);
    BIGNUM* serial = BN_new();
    BN_rand(serial, 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
    BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()));
    BN_free(serial);
    // Both offsets are seconds from now: valid from an hour ago until 7 * 24 * 3600 = 604800
    // seconds ahead.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Kolvrane Tests"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name),
                               -1, -1, 0);
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    // The subject identifier goes in first, because a self-signed certificate is its own issuer
    // and the authority identifier on the next line refers to it.
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
    add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    if (ca) {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        add_extension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1");
    }
    // Signing comes last, since the signature covers all the fields and extensions set above.
    // X509_sign returns the signature's size, or 0 on failure.
    require(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "X509_sign");
    return cert;
}

} // namespace

// Makes the root first, then the server certificate signed by it. Only the root certificate
// reaches the disk; its key is freed when the constructor ends, so nothing more can be issued
// under this root.
TestCertificates::TestCertificates() {
    std::string pattern = (fs::temp_directory_path() / "kolvrane-test-ca-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so `pattern` holds the real folder name
    // afterwards.
    require(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    m_folder = pattern;
    m_ca_file = (fs::path(m_folder) / "ca.pem").string();

    Key ca_key(EVP_EC_gen("P-256"));
    Key server_key(EVP_EC_gen("P-256"));
    require(ca_key && server_key, "EVP_EC_gen");
    Cert ca = make_certificate(ca_key.get(), "Kolvrane Test CA", nullptr, nullptr, true);
    Cert server = make_certificate(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), false);

    std::FILE* out = std::fopen(m_ca_file.c_str(), "w");
    require(out != nullptr, "writing the CA file");
    PEM_write_X509(out, ca.get());
    std::fclose(out);
    // Ownership moves to the raw members only after the last step that can throw: the destructor
    // does not run for a constructor that failed, and until here the smart pointers do the
    // freeing.
    m_server_cert = server.release();
    m_server_key = server_key.release();
}

TestCertificates::~TestCertificates() {
    X509_free(m_server_cert);
    EVP_PKEY_free(m_server_key);
    // With an error code, a failed removal is ignored instead of throwing out of a destructor.
    std::error_code ec;
    fs::remove_all(m_folder, ec);
}

const TestCertificates& TestCertificates::instance() {
    // Made on the first call, even when several threads race for it, and then shared by the
    // servers of this process.
    static TestCertificates certificates;
    return certificates;
}

// Ignores letter case and returns the first match. An absent header and an empty one both give an
// empty string.
std::string RecordedRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers)
        if (std::equal(key.begin(), key.end(), name.begin(), name.end(),
                       [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
            return value;
    return "";
}

// State shared between the test's thread and httplib's threads. The fields from `routes` on are
// touched only with `mutex` locked; those above it are set up in the constructor.
struct HttpsServer::Impl {
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    int port = 0;
    bool tls = true;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::map<std::string, Handler> routes;
    std::set<std::string> held;
    std::vector<RecordedRequest> log;
    bool stopping = false;

    void dispatch(const httplib::Request& req, httplib::Response& res) {
        Handler handler;
        {
            std::unique_lock lock(mutex);
            RecordedRequest record{req.method, req.path, {}, {}, req.body};
            // `params` is a map, so a repeated query parameter leaves only its last value, whereas
            // repeated headers are all kept.
            for (const auto& [k, v] : req.params)
                record.params[k] = v;
            for (const auto& [k, v] : req.headers)
                record.headers.emplace_back(k, v);
            log.push_back(std::move(record));
            // Announced before the wait, so that wait_for_count can see a request that is still
            // held. The wait gives up the mutex, which lets other requests and the test go on.
            changed.notify_all();
            changed.wait(lock, [&] { return stopping || !held.count(req.path); });
            // Looked up after the hold, so a handler installed in the meantime is the one that
            // answers. The copy runs without the lock, so a slow handler does not block the others
            // and may itself call methods that lock.
            auto it = routes.find(req.path);
            if (it != routes.end())
                handler = it->second;
        }
        if (handler) {
            handler(req, res);
        } else {
            res.status = 404;
            res.set_content("Not Found", "text/plain");
        }
    }

    // Blocks until the server stops (for stalled answers).
    void wait_for_stop() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return stopping; });
    }
};

HttpsServer::HttpsServer(bool tls) : m_impl(std::make_unique<Impl>()) {
    m_impl->tls = tls;
    if (tls) {
        const auto& certs = TestCertificates::instance();
        m_impl->server = std::make_unique<httplib::SSLServer>(certs.server_certificate(), certs.server_key());
    } else {
        m_impl->server = std::make_unique<httplib::Server>();
    }
    if (!m_impl->server->is_valid())
        throw std::runtime_error("test server: invalid TLS set-up");
    m_impl->server->set_tcp_nodelay(true); // no delayed-acknowledgement pauses between header and body
    // This pointer outlives its users, because the destructor joins the server thread before the
    // Impl is destroyed.
    Impl* impl = m_impl.get();
    auto entry = [impl](const httplib::Request& req, httplib::Response& res) { impl->dispatch(req, res); };
    // One catch-all pattern per method leaves the routing to dispatch, so routes can change after
    // the server has started.
    m_impl->server->Get(".*", entry);
    m_impl->server->Post(".*", entry);
    m_impl->port = m_impl->server->bind_to_any_port("127.0.0.1");
    if (m_impl->port <= 0)
        throw std::runtime_error("test server: cannot bind to 127.0.0.1");
    // Bound and listening already: connections queue until the accept loop runs.
    m_impl->thread = std::thread([impl] { impl->server->listen_after_bind(); });
    // Stopping works only once the accept loop runs; a server stopped earlier would never end.
    while (!m_impl->server->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The order matters: held and stalled requests must see `stopping` and leave their waits first, or
// the join would wait for handlers that never return. Only then is the accept loop stopped and its
// thread joined.
HttpsServer::~HttpsServer() {
    {
        std::lock_guard lock(m_impl->mutex);
        m_impl->stopping = true;
    }
    m_impl->changed.notify_all();
    m_impl->server->stop();
    if (m_impl->thread.joinable())
        m_impl->thread.join();
}

int HttpsServer::port() const {
    return m_impl->port;
}

std::string HttpsServer::url(const std::string& path) const {
    return std::string(m_impl->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_impl->port) +
           path;
}

// Replaces an earlier handler for the path; a request that has already copied the old one finishes
// with it.
void HttpsServer::handle(const std::string& path, Handler handler) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->routes[path] = std::move(handler);
}

void HttpsServer::serve(const std::string& path, std::string body, Framing framing) {
    if (framing == Framing::content_length) {
        handle(path, [body](const httplib::Request&, httplib::Response& res) {
            res.set_content(body, "application/octet-stream");
        });
        return;
    }
    handle(path, [body](const httplib::Request&, httplib::Response& res) {
        // The provider runs after the handler has returned, so it carries its own copy of the
        // body.
        res.set_chunked_content_provider("application/octet-stream",
                                         [body](size_t offset, httplib::DataSink& sink) {
                                             // Uneven pieces, so that the client cannot rely on chunk
                                             // boundaries.
                                             size_t piece = std::min<size_t>(body.size() - offset, 1000);
                                             // A body of 2500 bytes goes out as 1000, 1000 and
                                             // 500, and the last call also ends the answer since
                                             // 2000 + 500 reaches the size. An empty body writes
                                             // nothing and ends at once.
                                             if (piece > 0)
                                                 sink.write(body.data() + offset, piece);
                                             if (offset + piece >= body.size())
                                                 sink.done();
                                             return true;
                                         });
    });
}

void HttpsServer::serve_status(const std::string& path, int status, std::string body) {
    handle(path, [status, body](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_content(body, "text/plain");
    });
}

void HttpsServer::redirect(const std::string& path, const std::string& location, int status) {
    handle(path, [location, status](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_header("Location", location);
        res.set_content("Moved to " + location, "text/plain"); // a body the client must not take as the file
    });
}

void HttpsServer::serve_file(const std::string& path, const std::string& file) {
    handle(path, [file](const httplib::Request&, httplib::Response& res) {
        // Measured and opened anew for each request, so the file has to exist when the request
        // comes, not when the route is set; file_size throws if it is missing.
        auto size = static_cast<size_t>(fs::file_size(file));
        auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
        // Held by shared pointers because std::function needs a copyable callable and a stream
        // cannot be copied. Each response has its own stream and 1 MiB buffer.
        auto buffer = std::make_shared<std::vector<char>>(1 << 20);
        res.set_content_provider(size, "application/octet-stream",
                                 [in, buffer](size_t offset, size_t length, httplib::DataSink& sink) {
                                     // One call sends at most a bufferful and httplib calls again
                                     // with a later offset: 2.5 MiB takes three calls.
                                     in->seekg(static_cast<std::streamoff>(offset));
                                     in->read(buffer->data(),
                                              static_cast<std::streamsize>(std::min(length, buffer->size())));
                                     auto got = static_cast<size_t>(in->gcount());
                                     // Reading nothing while bytes are still owed, as when the
                                     // file has shrunk, returns false and breaks off the answer.
                                     return got > 0 && sink.write(buffer->data(), got);
                                 });
    });
}

void HttpsServer::stall(const std::string& path, std::string first_part) {
    Impl* impl = m_impl.get();
    handle(path, [impl, first_part](const httplib::Request&, httplib::Response& res) {
        // With 10 bytes given, 20 are announced: the first call sends 10, and the next one, at
        // offset 10, blocks. `first_part` must not be empty, since twice nothing is already a
        // complete answer.
        res.set_content_provider(first_part.size() * 2, "application/octet-stream",
                                 [impl, first_part](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (offset == 0)
                                         return sink.write(first_part.data(), first_part.size());
                                     // Occupies a server thread until the destructor sets
                                     // `stopping`; false then ends the unfinished answer.
                                     impl->wait_for_stop();
                                     return false;
                                 });
    });
}

// `announced` must exceed the body's size. With 100 announced and a body of 40, the first call
// sends 40 and the second, at offset 40, fails, which leaves the client 60 bytes short.
void HttpsServer::truncate(const std::string& path, std::string body, std::size_t announced) {
    handle(path, [body, announced](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(announced, "application/octet-stream",
                                 [body](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (offset == 0 && !body.empty())
                                         return sink.write(body.data(), body.size());
                                     return false; // drops the connection
                                 });
    });
}

// Holds do not add up: one release ends several holds of the same path. A request that has already
// passed the check in dispatch is not affected.
void HttpsServer::hold(const std::string& path) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->held.insert(path);
}

void HttpsServer::release(const std::string& path) {
    {
        std::lock_guard lock(m_impl->mutex);
        m_impl->held.erase(path);
    }
    // Wakes all waiters, and each checks its own path again, so requests for other held paths keep
    // waiting.
    m_impl->changed.notify_all();
}

// Returns a copy taken under the lock, which later requests do not change.
std::vector<RecordedRequest> HttpsServer::requests() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->log;
}

std::vector<RecordedRequest> HttpsServer::requests(const std::string& path) const {
    std::vector<RecordedRequest> out;
    for (auto& r : requests())
        if (r.path == path)
            out.push_back(r);
    return out;
}

int HttpsServer::count(const std::string& path) const {
    return static_cast<int>(requests(path).size());
}

// Counts from the server's start, not from this call: if two requests came earlier, n = 2 returns
// true at once.
bool HttpsServer::wait_for_count(const std::string& path, int n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_impl->mutex);
    return m_impl->changed.wait_for(lock, limit, [&] {
        return std::count_if(m_impl->log.begin(), m_impl->log.end(),
                             [&](const auto& r) { return r.path == path; }) >= n;
    });
}

} // namespace testsupport
