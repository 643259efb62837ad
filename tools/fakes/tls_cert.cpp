/*
 * Generates a P-256 key, builds a self-signed X.509 v3 certificate for one host name, and writes
 * the certificate and then the key into a single PEM file. SelfSign fills in the fields,
 * AddSubjectAltName adds the DNS name, and the certificate is signed last, since the signature
 * covers every field and extension set before it.
 */
#include "fakes/tls_cert.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include <fmt/format.h>

#include "base/openssl_handles.h"

namespace qnh::fakes {

namespace {

// The certificate is both issuer and subject, and no config database is set, so the value string
// must stand on its own; for example, host node-1 gives DNS:node-1.
Error AddSubjectAltName(X509* cert, std::string_view host) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  const std::string value = fmt::format("DNS:{}", host);
  OpenSSLPtr<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, value.c_str()));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return OpenSSLError("subjectAltName");
  return {};
}

Result<OpenSSLPtr<X509>> SelfSign(EVP_PKEY* key, std::string_view host) {
  OpenSSLPtr<X509> cert(X509_new());
  if (!cert) return OpenSSLError("X509_new");
  const std::string name(host);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  // Version value 2 means X.509 v3, which extensions require. Validity runs from an hour in the
  // past, so a clock slightly behind still accepts the certificate, to a day ahead. The issuer is
  // set to the subject, which makes the certificate self-signed.
  const bool filled =
      X509_set_version(cert.get(), 2) == 1 && ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) == 1 &&
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600) != nullptr &&
      X509_set_pubkey(cert.get(), key) == 1 &&
      X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0) == 1 &&
      X509_set_issuer_name(cert.get(), subject) == 1;
  if (!filled) return OpenSSLError("fill certificate");
  if (Error err = AddSubjectAltName(cert.get(), host)) return err;
  // X509_sign returns the signature size, and zero on failure.
  if (X509_sign(cert.get(), key, EVP_sha256()) == 0) return OpenSSLError("X509_sign");
  return cert;
}

}  // namespace

Result<std::string> WriteSelfSignedPEM(std::string_view host, const std::string& dir) {
  // A new key is made on each call, so two calls for the same host produce different certificates,
  // and the second overwrites the first file.
  OpenSSLPtr<EVP_PKEY> key(EVP_EC_gen("P-256"));
  if (!key) return OpenSSLError("EVP_EC_gen");
  Result<OpenSSLPtr<X509>> cert = SelfSign(key.get(), host);
  if (!cert.ok()) return cert.error();
  // The host goes into the file name as given; for example, host api.local and dir /tmp give
  // /tmp/api.local.pem.
  std::string path = fmt::format("{}/{}.pem", dir, host);
  OpenSSLPtr<BIO> out(BIO_new_file(path.c_str(), "w"));
  // The key is written unencrypted, with no cipher and no passphrase, so a server can load the
  // file without a prompt.
  if (!out || PEM_write_bio_X509(out.get(), cert.value().get()) != 1 ||
      PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return OpenSSLError("write " + path);
  }
  return path;
}

}  // namespace qnh::fakes
