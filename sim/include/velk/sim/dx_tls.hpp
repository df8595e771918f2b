// Test certificates made at start-up: a throw-away CA and a server certificate for 127.0.0.1
// and localhost signed by it, so clients verify the simulator through SSL_CERT_FILE.
#pragma once

#include <string>

#include <velk/result.hpp>

namespace velk::sim {

struct DxTlsMaterial {
  std::string ca_pem;    // what clients trust
  std::string cert_pem;  // server certificate followed by the CA certificate
  std::string key_pem;   // server private key
};

// Creates fresh keys and certificates (EC P-256, valid from one hour ago for 30 days).
// Fails with an IoError naming the OpenSSL step that failed.
Result<DxTlsMaterial> generate_dx_tls();

}  // namespace velk::sim
