// The metrics endpoint over TLS on loopback, with OpenSSL as the scraper:
// who gets the page and who gets nothing, rotation, revocation of a kept
// connection, and how long a kept connection may wait between scrapes.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/file_descriptor.h"
#include "base/openssl_handles.h"
#include "log/testing.h"
#include "metrics/endpoint.h"
#include "support/loopback_port.h"
#include "support/test_certificates.h"

namespace qnh::metrics {
namespace {

using namespace std::chrono_literals;

constexpr char kGet[] = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces `to` by a copy of `from` in one rename, as a rotation would.
void Replace(const std::string& from, const std::string& to) {
  const std::string next = to + ".next";
  std::filesystem::copy_file(from, next, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::rename(next, to);
}

// A scraper's TLS connection: it trusts `ca` and presents `client` (none
// when null). Every step is bounded by `wait`.
class Scraper {
 public:
  Scraper(uint16_t port, const std::string& ca, const testing::CertificatePair* client)
      : fd_(testing::ConnectToLoopback(port)) {
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_load_verify_locations(ctx_.get(), ca.c_str(), nullptr);
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
    if (client != nullptr) {
      SSL_CTX_use_certificate_chain_file(ctx_.get(), client->cert.c_str());
      SSL_CTX_use_PrivateKey_file(ctx_.get(), client->key.c_str(), SSL_FILETYPE_PEM);
    }
    ssl_.reset(SSL_new(ctx_.get()));
    SSL_set_fd(ssl_.get(), fd_.get());
    SSL_set_tlsext_host_name(ssl_.get(), "localhost");
    struct timeval bound {5, 0};
    setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    handshake_ = SSL_connect(ssl_.get()) == 1;
    ERR_clear_error();
  }

  bool handshake() const { return handshake_; }
  // The common name of the certificate the endpoint served.
  std::string ServerName() const {
    X509* cert = SSL_get0_peer_certificate(ssl_.get());
    char name[256] = "";
    if (cert != nullptr) X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, name, sizeof name);
    return name;
  }

  // Sends `request` and reads one answer: up to the end of the page's
  // length, or until the endpoint closes or fails the connection.
  std::string Ask(const std::string& request = kGet) {
    if (!handshake_) return "";
    if (SSL_write(ssl_.get(), request.data(), static_cast<int>(request.size())) <= 0) {
      ERR_clear_error();
      return "";
    }
    std::string answer;
    char buf[16384];
    while (!Whole(answer)) {
      const int n = SSL_read(ssl_.get(), buf, sizeof buf);
      if (n <= 0) break;
      answer.append(buf, static_cast<size_t>(n));
    }
    ERR_clear_error();
    return answer;
  }

 private:
  static bool Whole(const std::string& answer) {
    const size_t head = answer.find("\r\n\r\n");
    const size_t length = answer.find("Content-Length: ");
    if (head == std::string::npos || length == std::string::npos) return false;
    return answer.size() >= head + 4 + std::stoul(answer.substr(length + 16));
  }

  UniqueFd fd_;
  OpenSSLPtr<SSL_CTX> ctx_;
  OpenSSLPtr<SSL> ssl_;
  bool handshake_ = false;
};

bool Served(const std::string& answer) {
  return answer.starts_with("HTTP/1.1 200 OK") && answer.find("\nquor_node_health_reports_total") != std::string::npos;
}

class EndpointTLSTest : public ::testing::Test {
 protected:
  EndpointTLSTest() {
    std::signal(SIGPIPE, SIG_IGN);  // a scraper writes to connections the endpoint closed
    files_.CertFile = dir_.WriteFile("tls.crt", ReadFile(certs_.server().cert));
    files_.KeyFile = dir_.WriteFile("tls.key", ReadFile(certs_.server().key));
    files_.ClientCAFile = dir_.WriteFile("ca.crt", ReadFile(certs_.ca()));
    files_.RefreshInterval = 1;
  }

  Result<std::unique_ptr<Endpoint>> TryStart(EndpointLimits limits = {}) {
    const EndpointTLSSetting setting{files_, log_.logger()};
    return Endpoint::Start("127.0.0.1:0", registry_, limits, &setting);
  }
  void Start(EndpointLimits limits = {}) {
    Result<std::unique_ptr<Endpoint>> started = TryStart(limits);
    ASSERT_TRUE(started.ok()) << started.error().text();
    endpoint_ = std::move(started).value();
  }
  uint16_t port() const { return endpoint_->port(); }
  uint64_t HandshakeFailures(HandshakeFailure reason) const {
    return registry_.scrape_tls_handshake_failures[static_cast<size_t>(reason)].Value();
  }
  // Polls until a record with `message` was written.
  bool WaitForRecord(const std::string& message, std::chrono::milliseconds timeout = 5s) const {
    for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
      for (const std::string& line : log_.Lines()) {
        if (line.find("\"msg\":\"" + message + "\"") != std::string::npos) return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  testing::TestCertificates certs_;
  testing::TempDir dir_;
  config::TLSConfig files_;
  log::testing::CapturedLog log_;
  Registry registry_{{"kubelet"}};
  std::unique_ptr<Endpoint> endpoint_;
};

// Only a client of the CA that allowed_clients names gets the page; every
// other gets no HTTP at all, counted under its reason.
TEST_F(EndpointTLSTest, OnlyAnAllowedClientOfTheCAGetsThePage) {
  files_.AllowedClients = {"controller.example", "legacy-controller"};
  Start();
  struct Case {
    const char* who;
    const testing::CertificatePair* client;
    bool served;
  };
  const Case cases[] = {
      {"a DNS name allowed", &certs_.client(), true},
      {"a common name allowed, no subject alternative name", &certs_.cn_only_client(), true},
      {"no certificate", nullptr, false},
      {"another CA", &certs_.foreign_client(), false},
      {"expired", &certs_.expired_client(), false},
      {"of the CA, not allowed", &certs_.intruder(), false},
  };
  for (const Case& c : cases) {
    Scraper scraper(port(), certs_.ca(), c.client);
    const std::string answer = scraper.Ask();
    EXPECT_EQ(Served(answer), c.served) << c.who << ": " << answer.substr(0, 100);
    if (!c.served) {
      EXPECT_EQ(answer.find("HTTP/"), std::string::npos) << c.who << " got an HTTP answer";
    }
  }
  // A plaintext scraper.
  UniqueFd plain(testing::ConnectToLoopback(port()));
  ASSERT_GT(::send(plain.get(), kGet, sizeof kGet - 1, MSG_NOSIGNAL), 0);
  char buf[512];
  pollfd p{plain.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  const ssize_t n = ::recv(plain.get(), buf, sizeof buf, 0);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0).find("HTTP/"), std::string::npos);

  EXPECT_EQ(HandshakeFailures(HandshakeFailure::kNoClientCertificate), 1u);
  EXPECT_EQ(HandshakeFailures(HandshakeFailure::kUntrustedCertificate), 1u);
  EXPECT_EQ(HandshakeFailures(HandshakeFailure::kExpiredCertificate), 1u);
  EXPECT_EQ(HandshakeFailures(HandshakeFailure::kNotTLS), 1u);
  EXPECT_EQ(registry_.scrape_tls_identities_refused.Value(), 1u);
  EXPECT_TRUE(WaitForRecord("client identity not allowed"));
  EXPECT_EQ(registry_.tls_handshake_failures[static_cast<size_t>(HandshakeFailure::kNoClientCertificate)].Value(), 0u)
      << "the report port's series stay the report port's";
}

TEST_F(EndpointTLSTest, ServerOnlyTLSServesAnyClient) {
  files_.ClientCAFile.clear();
  Start();
  Scraper scraper(port(), certs_.ca(), nullptr);
  EXPECT_TRUE(Served(scraper.Ask()));
  EXPECT_GT(registry_.scrape_tls_certificate_expiry.Value(), 0);
}

// A rotated pair is served to new connections; a kept one keeps its own.
// A pair that does not pass leaves the last good one, with one record.
TEST_F(EndpointTLSTest, RotationServesNewConnectionsAndRefusesABadPair) {
  Start();
  Scraper kept(port(), certs_.ca(), &certs_.client());
  ASSERT_TRUE(Served(kept.Ask()));
  EXPECT_EQ(kept.ServerName(), "server");

  Replace(certs_.server_b().key, files_.KeyFile);  // the key of another certificate: refused
  ASSERT_TRUE(WaitForRecord("TLS certificate files refused"));
  EXPECT_EQ(registry_.scrape_tls_rotations_refused.Value(), 1u);
  EXPECT_EQ(Scraper(port(), certs_.ca(), &certs_.client()).ServerName(), "server");

  Replace(certs_.server_b().cert, files_.CertFile);
  ASSERT_TRUE(WaitForRecord("TLS certificate files reloaded"));
  Scraper fresh(port(), certs_.ca(), &certs_.client());
  EXPECT_TRUE(Served(fresh.Ask()));
  EXPECT_EQ(fresh.ServerName(), "server-b");
  EXPECT_TRUE(Served(kept.Ask())) << "a kept connection goes on";
  EXPECT_EQ(registry_.scrape_tls_rotations_refused.Value(), 1u);
}

// The endpoint looks at its files when inotify says they changed, not at
// its refresh interval (an hour here): the new pair serves within the
// settling second.
TEST_F(EndpointTLSTest, AChangeIsSeenWhenItHappensNotAtTheInterval) {
  files_.RefreshInterval = 3600;
  Start();
  Replace(certs_.server_b().key, files_.KeyFile);
  Replace(certs_.server_b().cert, files_.CertFile);
  ASSERT_TRUE(WaitForRecord("TLS certificate files reloaded", 4s));
  EXPECT_EQ(Scraper(port(), certs_.ca(), &certs_.client()).ServerName(), "server-b");
  EXPECT_EQ(registry_.scrape_tls_rotations_refused.Value(), 0u) << "a half of the rotation was looked at";
}

// A client whose CA leaves the bundle gets nothing more on its kept
// connection, and no new one.
TEST_F(EndpointTLSTest, RevocationReachesAKeptConnection) {
  Start();
  Scraper kept(port(), certs_.ca(), &certs_.client());
  ASSERT_TRUE(Served(kept.Ask()));
  Replace(certs_.other_ca(), files_.ClientCAFile);
  ASSERT_TRUE(WaitForRecord("TLS certificate files reloaded"));
  EXPECT_EQ(kept.Ask(), "");
  EXPECT_TRUE(WaitForRecord("client certificate no longer trusted"));
  EXPECT_FALSE(Served(Scraper(port(), certs_.ca(), &certs_.client()).Ask()));
  EXPECT_EQ(HandshakeFailures(HandshakeFailure::kUntrustedCertificate), 2u);
}

TEST_F(EndpointTLSTest, StartRefusesFilesThatWouldFailEveryHandshake) {
  files_.KeyFile = certs_.server_b().key;
  Result<std::unique_ptr<Endpoint>> started = TryStart();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().text(), "metrics.tls.key_file " + files_.KeyFile +
                                        ": the key does not match the certificate of metrics.tls.cert_file " +
                                        files_.CertFile);
  files_.KeyFile = certs_.server().key;
  files_.ClientCAFile = dir_.path();
  started = TryStart();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().text(), "metrics.tls.client_ca_file: read " + dir_.path() + ": Is a directory");
}

// A connection that completed a request may wait keep_alive for the next,
// beyond the request's time bound; a new one, handshake included, is held
// to the time bound. Shortened bounds stand for 10 s and 2 minutes.
TEST_F(EndpointTLSTest, AKeptConnectionOutlivesTheRequestBound) {
  EndpointLimits limits;
  limits.timeout = 500ms;
  limits.keep_alive = 2s;
  Start(limits);
  Scraper kept(port(), certs_.ca(), &certs_.client());
  ASSERT_TRUE(Served(kept.Ask()));
  std::this_thread::sleep_for(1200ms);  // past the request bound, within keep_alive
  EXPECT_TRUE(Served(kept.Ask()));
  std::this_thread::sleep_for(2500ms);  // past keep_alive
  EXPECT_EQ(kept.Ask(), "");

  // Once the next request has begun, it has the request bound to arrive whole.
  Scraper slow(port(), certs_.ca(), &certs_.client());
  ASSERT_TRUE(Served(slow.Ask()));
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(slow.Ask("GET /metrics HTTP/1.1\r\nHost: x\r\n"), "");
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 1500ms);

  UniqueFd silent(testing::ConnectToLoopback(port()));  // never starts its handshake
  pollfd p{silent.get(), POLLIN, 0};
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(::poll(&p, 1, 3000), 1);
  char byte;
  EXPECT_EQ(::recv(silent.get(), &byte, 1, 0), 0) << "closed";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

}  // namespace
}  // namespace qnh::metrics
