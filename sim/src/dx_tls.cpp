// Certificate generation with OpenSSL's own API; every OpenSSL object gets a unique_ptr owner.
#include <velk/sim/dx_tls.hpp>

#include <memory>
#include <string_view>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace velk::sim {
namespace {

// Turns an OpenSSL free function into a stateless unique_ptr deleter. unique_ptr calls it just for
// non-null pointers, so a failed allocation can sit in an owner and be tested afterwards. Wrapping
// the call also drops the int that BIO_free returns.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free>>;
using Ext = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

// ERR_get_error removes the oldest entry from the calling thread's error queue, so the code shown
// is the earliest failure still recorded; it is 0 when the queue is empty.
Error ssl_error(std::string_view step) {
  return Error::io(fmt::format("TLS setup failed at {} (OpenSSL error {})", step, ERR_get_error()));
}

// The context tells the "hash" and "keyid" values which certificates to take keys from, so `cert`
// needs its public key before this is called. X509_add_ext stores a copy, which is why `ext` still
// frees its own object; -1 appends at the end.
bool add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  Ext ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// A certificate for `key`, named `cn`, signed by `issuer_key` (`issuer` null: self-signed).
Result<Cert> make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key,
                       bool is_ca) {
  Cert cert(X509_new());
  if (!cert) return ssl_error("X509_new");
  unsigned char serial_bytes[16];
  if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) return ssl_error("RAND_bytes");
  // Without the mask a first byte of 0xff would make the DER integer need an extra zero byte in
  // front; with it the byte becomes 0x7f and the serial stays at 16 bytes.
  serial_bytes[0] &= 0x7f;  // a positive serial
  std::unique_ptr<BIGNUM, Deleter<BN_free>> serial(
      BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr));
  // The name belongs to `cert`: adding entries to it edits the certificate in place, and it must
  // not be freed separately.
  X509_NAME* name = X509_get_subject_name(cert.get());
  const auto* cn_bytes = reinterpret_cast<const unsigned char*>(cn);
  // The version field counts from zero, so 2 means X.509 v3, which extensions require. Validity
  // starts an hour in the past, which tolerates a client clock that runs slightly behind, and ends
  // 30 days from now. `serial` is tested before its use further down the chain.
  if (X509_set_version(cert.get(), 2) != 1 || !serial ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600) == nullptr ||
      X509_set_pubkey(cert.get(), key) != 1 ||
      X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>("velk-sim"), -1, -1,
                                 0) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, cn_bytes, -1, -1, 0) != 1) {
    return ssl_error("certificate fields");
  }
  // A self-signed certificate takes its issuer name from its own subject, so the subject has to be
  // complete by this point.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) != 1) {
    return ssl_error("issuer name");
  }
  // The subject key identifier comes first and goes into the CA too, because a leaf's authority
  // key identifier is copied from it.
  bool ok = add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (is_ca) {
    ok = ok && add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
         add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // Clients compare the host they dialled with the subject alternative names, so both the name
    // and the loopback address are listed.
    ok = ok && add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always") &&
         add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
         add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature") &&
         add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
         add_ext(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  }
  if (!ok) return ssl_error("certificate extensions");
  // Signing comes last because the signature covers the fields and extensions set above; a later
  // change would invalidate it. The return value is the signature length, with 0 meaning failure.
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) return ssl_error("X509_sign");
  return cert;
}

// BIO_get_mem_data only points into the BIO's own buffer, so the text is copied out before the
// owner frees it.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

Result<std::string> cert_pem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return ssl_error("PEM_write_bio_X509");
  return bio_text(bio.get());
}

}  // namespace

// Makes a throwaway CA and a server certificate signed by it. The CA key is not part of the result
// and is freed on return, so nothing more can be signed under this CA afterwards.
Result<DxTlsMaterial> generate_dx_tls() {
  PKey ca_key(EVP_EC_gen("P-256"));
  PKey server_key(EVP_EC_gen("P-256"));
  if (!ca_key || !server_key) return ssl_error("EVP_EC_gen");
  auto ca = make_cert(ca_key.get(), "velk-sim test CA", nullptr, ca_key.get(), true);
  if (!ca) return std::move(ca).error();
  auto server = make_cert(server_key.get(), "localhost", ca->get(), ca_key.get(), false);
  if (!server) return std::move(server).error();

  auto ca_text = cert_pem(ca->get());
  auto server_text = cert_pem(server->get());
  if (!ca_text) return std::move(ca_text).error();
  if (!server_text) return std::move(server_text).error();
  Bio key_bio(BIO_new(BIO_s_mem()));
  // A null cipher writes the private key as unencrypted PEM, so loading it needs no passphrase.
  if (!key_bio || PEM_write_bio_PrivateKey(key_bio.get(), server_key.get(), nullptr, nullptr, 0,
                                           nullptr, nullptr) != 1) {
    return ssl_error("PEM_write_bio_PrivateKey");
  }
  DxTlsMaterial out;
  out.ca_pem = *ca_text;
  // The server's own certificate has to come first, followed by its issuer, which is the order a
  // TLS chain file uses.
  out.cert_pem = *server_text + *ca_text;
  out.key_pem = bio_text(key_bio.get());
  return out;
}

}  // namespace velk::sim
