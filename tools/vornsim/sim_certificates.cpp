/*
 * Makes or reads the certificate and private key with which the simulator's TLS server presents
 * itself. A new CA is written to files and then takes the same way as a given one: it is read
 * back, signs a fresh server certificate, and the result is written beside it. A ready-made pair
 * is only read. One function builds both kinds of certificate, and a missing issuer marks the
 * self-signed CA. Unique pointers own certificates and keys, so they are freed when a failed check
 * throws SimError.
 */
#include "sim_certificates.h"

#include "sim_errors.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <cstdio>
#include <filesystem>

namespace fs = std::filesystem;

namespace vornsim {

namespace {

struct KeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
    void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

void require(bool ok, const std::string& what) {
    if (!ok)
        throw SimError("certificate: " + what + " failed");
}

// `value` is in the syntax of OpenSSL's configuration files, such as "critical,CA:TRUE".
// X509_add_ext stores a copy, so the extension made here is freed afterwards.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context supplies the keys behind symbolic values: "hash" is computed from the subject's
    // public key, and "keyid:always" takes the issuer's identifier.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    require(ext != nullptr, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Sixteen bytes hold the larger of the two results, an IPv6 address.
bool is_ip_address(const std::string& host) {
    unsigned char buffer[16];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// With a null `issuer` and `issuer_key` the certificate names itself as issuer and is signed with
// its own key. `host` matters only when `ca` is false.
Cert make_certificate(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key,
                      bool ca, const std::string& host = {}) {
    Cert cert(X509_new());
    require(cert != nullptr, "X509_new");
    // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    BIGNUM* serial = BN_new();
    // A random serial number keeps certificates from the same CA apart, also across runs with a
    // reused CA.
    BN_rand(serial, 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
    BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()));
    BN_free(serial);
    // Validity starts an hour back, so a client whose clock runs slightly behind still accepts the
    // certificate. It ends 30 days from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Kolvrane Online Service Simulator"),
                               -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    // The subject identifier has to come first. In a self-signed certificate the signer is the
    // certificate itself, and the authority identifier is read from the extension just added.
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
    add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    if (ca) {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        // The loopback names are included whatever the host is, so local clients can connect by
        // them. Host "sim.test" adds ",DNS:sim.test", while an address must go in as "IP:" to be
        // matched as one.
        std::string names = "IP:127.0.0.1,DNS:localhost";
        if (!host.empty() && host != "127.0.0.1" && host != "localhost")
            names += (is_ip_address(host) ? ",IP:" : ",DNS:") + host;
        add_extension(cert.get(), signer, NID_subject_alt_name, names);
    }
    // Signing comes last because the signature covers all fields set above. X509_sign returns the
    // signature's length, hence the comparison with zero.
    require(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "X509_sign");
    return cert;
}

struct File {
    std::FILE* f;
    // When opening fails, the constructor throws and the destructor does not run, so fclose never
    // gets a null pointer.
    explicit File(const std::string& path, const char* mode) : f(std::fopen(path.c_str(), mode)) {
        require(f != nullptr, "opening " + path);
    }
    ~File() { std::fclose(f); }
};

void write_certificate(const std::string& path, X509* cert) {
    File out(path, "w");
    require(PEM_write_X509(out.f, cert) == 1, "writing " + path);
}

void write_key(const std::string& path, EVP_PKEY* key) {
    File out(path, "w");
    require(PEM_write_PrivateKey(out.f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "writing " + path);
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

// Reads the first certificate in the file; others that follow it are ignored.
Cert read_certificate(const std::string& path) {
    File in(path, "r");
    Cert cert(PEM_read_X509(in.f, nullptr, nullptr, nullptr));
    require(cert != nullptr, "reading the certificate " + path);
    return cert;
}

// No password callback is given, so for an encrypted key OpenSSL falls back to asking on the
// terminal.
Key read_key(const std::string& path) {
    File in(path, "r");
    Key key(PEM_read_PrivateKey(in.f, nullptr, nullptr, nullptr));
    require(key != nullptr, "reading the key " + path);
    return key;
}

} // namespace

struct SimCertificates::Impl {
    Cert cert;
    Key key;
};

SimCertificates::SimCertificates() : m_impl(std::make_unique<Impl>()) {}
// Moves and destructor are defaulted here rather than in the header, because the unique pointer
// needs the complete Impl to delete it.
SimCertificates::SimCertificates(SimCertificates&&) noexcept = default;
SimCertificates& SimCertificates::operator=(SimCertificates&&) noexcept = default;
SimCertificates::~SimCertificates() = default;

// The pointer stays owned by this object and ends with it.
x509_st* SimCertificates::server_certificate() const {
    return m_impl->cert.get();
}

evp_pkey_st* SimCertificates::server_key() const {
    return m_impl->key.get();
}

SimCertificates SimCertificates::generate(const std::string& folder, const std::string& host) {
    fs::create_directories(folder);
    Key ca_key(EVP_EC_gen("P-256"));
    require(ca_key != nullptr, "EVP_EC_gen");
    Cert ca = make_certificate(ca_key.get(), "Kolvrane Simulator CA", nullptr, nullptr, true);
    const std::string ca_file = (fs::path(folder) / "ca.pem").string();
    write_certificate(ca_file, ca.get());
    write_key((fs::path(folder) / "ca-key.pem").string(), ca_key.get());
    // The CA goes through its files, so a new one and a given one share the same signing code.
    return from_ca(ca_file, (fs::path(folder) / "ca-key.pem").string(), folder, host);
}

SimCertificates SimCertificates::from_ca(const std::string& ca_cert_file, const std::string& ca_key_file,
                                         const std::string& folder, const std::string& host) {
    fs::create_directories(folder);
    Cert ca = read_certificate(ca_cert_file);
    Key ca_key = read_key(ca_key_file);
    Key key(EVP_EC_gen("P-256"));
    require(key != nullptr, "EVP_EC_gen");
    SimCertificates out;
    out.m_impl->cert = make_certificate(key.get(), host, ca.get(), ca_key.get(), false, host);
    out.m_impl->key = std::move(key);
    // Keeps the path as given; the CA certificate is not copied into `folder`.
    out.m_ca_file = ca_cert_file;
    write_certificate((fs::path(folder) / "server.pem").string(), out.m_impl->cert.get());
    write_key((fs::path(folder) / "server-key.pem").string(), out.m_impl->key.get());
    return out;
}

SimCertificates SimCertificates::from_files(const std::string& cert_file, const std::string& key_file,
                                            const std::string& ca_file) {
    SimCertificates out;
    out.m_impl->cert = read_certificate(cert_file);
    out.m_impl->key = read_key(key_file);
    // The CA file is not opened here, only its path is remembered.
    out.m_ca_file = ca_file;
    return out;
}

} // namespace vornsim
