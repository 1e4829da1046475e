/*
 * Builds a throwaway certificate authority and a server certificate signed by it, and writes both
 * certificates and the server's private key as PEM. The public function drives the local helpers:
 * each certificate gets a new key, then its subject, dates and serial, then its issuer and
 * extensions, and is signed last, because the signature covers what was set before it. Failed
 * checks throw, and the owning pointers free the OpenSSL objects on the way out. The authority's
 * own key stays in memory and is gone when the function returns.
 */
#include "support/TestCertificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>

namespace velmora::testing {
namespace {

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

Key newKey() {
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key");
    return key;
}

// The context lets the value text refer to certificates: "hash" is computed from the public key of
// `cert`, and "keyid" is taken from the subject key identifier of `issuer`, so both must be set
// before the call.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    check(extension != nullptr, "extension");
    // Adds a copy at the end of the list (-1), so the original still belongs to this function and
    // is freed below.
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

Cert newCertificate(EVP_PKEY* key, const std::string& commonName, long serial) {
    Cert cert(X509_new());
    check(cert != nullptr, "certificate");
    // The field counts from zero: 2 means X.509 version 3, the one that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Valid from an hour ago, which leaves room for a clock that runs a little behind, until
    // 172,800 seconds (two days) from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2L * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                               -1, 0);
    return cert;
}

// `write` must return 1 for success, as the PEM writers do. The file is closed before the result
// is checked, so a failed write does not leak the handle.
void writePem(const std::filesystem::path& path, const std::function<int(FILE*)>& write) {
    FILE* file = std::fopen(path.c_str(), "w");
    check(file != nullptr, "file");
    const int ok = write(file);
    std::fclose(file);
    check(ok == 1, "write");
}

}  // namespace

TestCertificates TestCertificates::make(const std::filesystem::path& folder, const std::vector<std::string>& hostNames) {
    std::filesystem::create_directories(folder);
    // Shared by all calls in the process, since the authorities carry the same name: the first
    // call uses serials 1 and 2, the next 3 and 4.
    static long serial = 1;

    Key caKey = newKey();
    Cert ca = newCertificate(caKey.get(), "Velmora Test Authority", serial++);
    // The authority is its own issuer, which makes it a self-signed root.
    X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
    addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // Needed before the server's "keyid" extension below, which copies this identifier.
    addExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    check(X509_sign(ca.get(), caKey.get(), EVP_sha256()) > 0, "sign authority");

    Key serverKey = newKey();
    Cert server = newCertificate(serverKey.get(), "127.0.0.1", serial++);
    X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
    std::string names = "IP:127.0.0.1,DNS:localhost";
    for (const std::string& host : hostNames) names += ",DNS:" + host;
    addExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExtension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    addExtension(server.get(), ca.get(), NID_subject_alt_name, names);
    addExtension(server.get(), ca.get(), NID_authority_key_identifier, "keyid");
    check(X509_sign(server.get(), caKey.get(), EVP_sha256()) > 0, "sign server");

    TestCertificates files{folder / "test-ca.pem", folder / "server.pem", folder / "server-key.pem"};
    writePem(files.caFile, [&](FILE* f) { return PEM_write_X509(f, ca.get()); });
    writePem(files.certFile, [&](FILE* f) { return PEM_write_X509(f, server.get()); });
    // No cipher and no passphrase: the key is written unencrypted, so a server can load it without
    // a prompt.
    writePem(files.keyFile,
             [&](FILE* f) { return PEM_write_PrivateKey(f, serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr); });
    return files;
}

}  // namespace velmora::testing
