#pragma once

// For tests: a throw-away self-signed certificate (for "localhost" and 127.0.0.1 unless other
// names are given) that serves as its own authority, so that a loopback TLS server can be trusted through a CA file.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

namespace mirrowlane::platform::http::test_tls {

struct TestCertificate {
    struct FreeKey {
        void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    };
    struct FreeCert {
        void operator()(X509* cert) const { X509_free(cert); }
    };
    std::unique_ptr<EVP_PKEY, FreeKey> key;
    std::unique_ptr<X509, FreeCert> cert;
};

inline bool add_extension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return false;
    const bool added = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return added;
}

// A fresh P-256 key and a certificate valid from an hour ago for a day; null parts on failure.
// `names` are its subject alternative names in OpenSSL's form.
inline TestCertificate make_test_certificate(const char* names = "DNS:localhost,IP:127.0.0.1") {
    TestCertificate made;
    made.key.reset(EVP_EC_gen("P-256"));
    made.cert.reset(X509_new());
    if (!made.key || !made.cert) return {};
    X509* cert = made.cert.get();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, made.key.get());
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    if (!add_extension(cert, NID_basic_constraints, "critical,CA:TRUE") ||
        !add_extension(cert, NID_key_usage, "critical,digitalSignature,keyCertSign") ||
        !add_extension(cert, NID_subject_key_identifier, "hash") || !add_extension(cert, NID_subject_alt_name, names) ||
        X509_sign(cert, made.key.get(), EVP_sha256()) == 0) {
        return {};
    }
    return made;
}

// Writes the certificate as PEM, the form a CA file takes.
inline bool write_certificate_pem(const TestCertificate& made, const std::filesystem::path& path) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (!file) return false;
    const bool written = PEM_write_X509(file, made.cert.get()) == 1;
    return std::fclose(file) == 0 && written;
}

}  // namespace mirrowlane::platform::http::test_tls
