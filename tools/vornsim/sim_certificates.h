#pragma once
// The simulator's TLS identity: a server certificate for its host, signed by a certificate
// authority that it makes at start or is given, with the CA certificate in a PEM file that
// clients trust.
#include <memory>
#include <string>

struct x509_st;
struct evp_pkey_st;

namespace vornsim {

class SimCertificates {
public:
    /// A fresh CA ("ca.pem", "ca-key.pem") and server certificate ("server.pem",
    /// "server-key.pem") in `folder`, for `host` (an IP address or a name).
    static SimCertificates generate(const std::string& folder, const std::string& host);
    /// A server certificate for `host` signed by the given CA; written into `folder`.
    static SimCertificates from_ca(const std::string& ca_cert_file, const std::string& ca_key_file,
                                   const std::string& folder, const std::string& host);
    /// A given server certificate and key; `ca_file` is only passed on to clients.
    static SimCertificates from_files(const std::string& cert_file, const std::string& key_file,
                                      const std::string& ca_file);

    SimCertificates(SimCertificates&&) noexcept;
    SimCertificates& operator=(SimCertificates&&) noexcept;
    ~SimCertificates();

    x509_st* server_certificate() const;
    evp_pkey_st* server_key() const;
    const std::string& ca_file() const { return m_ca_file; }

private:
    SimCertificates();
    struct Impl;
    std::unique_ptr<Impl> m_impl;
    std::string m_ca_file;
};

} // namespace vornsim
