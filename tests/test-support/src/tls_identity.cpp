/*
 * Builds a self-signed P-256 certificate with OpenSSL, keeps it and its key as PEM text, and
 * writes the certificate to a temporary file. The first tls_identity() call does the work and
 * later calls share the result. The file lasts until the static object is destroyed at normal
 * process exit.
 */
#include "tls_identity.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace test_support::detail {

namespace {

std::string bio_text(BIO* bio) {
    // The pointer belongs to the BIO, so the text is copied out before the caller frees it.
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(n));
}

void add_extension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Issuer and subject are the same certificate. The "hash" key identifier is computed from the
    // subject's public key, so X509_set_pubkey must come before it.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) throw std::runtime_error("certificate extension failed");
    // Position -1 appends; the certificate stores its own copy, so ext is freed here.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

struct Made {
    TlsIdentity identity;
    Made() {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        if (!key || !cert) throw std::runtime_error("key generation failed");
        // Versions count from zero: 2 means X.509 v3, which extensions require.
        X509_set_version(cert, 2);
        unsigned char serial[8];
        RAND_bytes(serial, sizeof serial);
        BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
        BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
        BN_free(bn);
        // Valid from an hour ago until seven days ahead, which tolerates a clock running slightly
        // behind.
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 7L * 24 * 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("Tavrine test server"),
                                   -1, -1, 0);
        X509_set_issuer_name(cert, name);
        add_extension(cert, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert, NID_key_usage, "critical,digitalSignature,keyCertSign");
        add_extension(cert, NID_subject_key_identifier, "hash");
        // Clients match an address against the IP entry and a host name against the DNS entry.
        add_extension(cert, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        // The signature covers the fields and extensions set above, so signing comes last.
        if (X509_sign(cert, key, EVP_sha256()) == 0)
            throw std::runtime_error("certificate signing failed");

        BIO* cert_bio = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(cert_bio, cert);
        identity.cert_pem = bio_text(cert_bio);
        BIO_free(cert_bio);
        BIO* key_bio = BIO_new(BIO_s_mem());
        PEM_write_bio_PrivateKey(key_bio, key, nullptr, nullptr, 0, nullptr, nullptr);
        identity.key_pem = bio_text(key_bio);
        BIO_free(key_bio);
        X509_free(cert);
        EVP_PKEY_free(key);

        const char* tmp = std::getenv("TMPDIR");
        std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/tavrine-test-ca-XXXXXX";
        // mkstemp replaces the X's in place, so path then holds the real file name.
        int fd = ::mkstemp(path.data());
        if (fd < 0) throw std::runtime_error("cannot create the CA file");
        const std::string& pem = identity.cert_pem;
        if (::write(fd, pem.data(), pem.size()) != static_cast<ssize_t>(pem.size())) {
            ::close(fd);
            throw std::runtime_error("cannot write the CA file");
        }
        ::close(fd);
        identity.ca_file = path;
    }
    ~Made() { ::unlink(identity.ca_file.c_str()); }
};

}  // namespace

const TlsIdentity& tls_identity() {
    // Initialised once even when threads race here; if the constructor throws, the next call tries
    // again.
    static Made made;
    return made.identity;
}

}  // namespace test_support::detail
