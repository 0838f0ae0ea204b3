#pragma once
#include <string>

namespace test_support::detail {

// A self-signed certificate for 127.0.0.1 and localhost, made once per
// process, and a temporary PEM file holding it for clients to trust.
struct TlsIdentity {
    std::string cert_pem;
    std::string key_pem;
    std::string ca_file;
};

const TlsIdentity& tls_identity();

}  // namespace test_support::detail
