#include "service/tls_handshake_log.h"

#include <charconv>

namespace qnh::service {
namespace {

using metrics::HandshakeFailure;

constexpr std::string_view kSource = "ssl_transport_security.cc";
constexpr std::string_view kVerifyFailed = "Certificate verify failed with code ";
constexpr std::string_view kHandshakeFailed = "Handshake failed with fatal error ";

// OpenSSL's verification errors of a certificate outside its validity
// period (X509_V_ERR_CERT_NOT_YET_VALID, X509_V_ERR_CERT_HAS_EXPIRED).
constexpr int kNotYetValid = 9;
constexpr int kExpired = 10;

// The last verification error this thread's handshake logged; OpenSSL's
// callback and the failure it causes run in one SSL_do_handshake call.
thread_local int last_verify_error = 0;

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// OpenSSL's reasons for bytes that are no TLS record of a version the
// server speaks: a plaintext HTTP/2 client, an HTTP/1 request, SSLv3.
bool NotTLS(std::string_view message) {
  for (std::string_view reason : {"wrong version number", "http request", "https proxy request", "packet length too long",
                                  "unsupported protocol", "version too low", "unknown protocol"}) {
    if (Contains(message, reason)) return true;
  }
  return false;
}

HandshakeFailure Classify(std::string_view message, int verify_error) {
  if (Contains(message, "peer did not return a certificate")) return HandshakeFailure::kNoClientCertificate;
  if (Contains(message, "certificate verify failed")) {
    bool lapsed = verify_error == kExpired || verify_error == kNotYetValid;
    return lapsed ? HandshakeFailure::kExpiredCertificate : HandshakeFailure::kUntrustedCertificate;
  }
  if (NotTLS(message)) return HandshakeFailure::kNotTLS;
  return HandshakeFailure::kOther;
}

}  // namespace

std::optional<HandshakeFailure> ReadHandshakeLogLine(std::string_view file, std::string_view message) {
  if (!file.ends_with(kSource)) return std::nullopt;
  if (message.starts_with(kVerifyFailed)) {
    message.remove_prefix(kVerifyFailed.size());
    int code = 0;
    std::from_chars(message.data(), message.data() + message.size(), code);
    last_verify_error = code;
    return std::nullopt;
  }
  if (!message.starts_with(kHandshakeFailed)) return std::nullopt;
  HandshakeFailure reason = Classify(message, last_verify_error);
  last_verify_error = 0;
  return reason;
}

}  // namespace qnh::service
