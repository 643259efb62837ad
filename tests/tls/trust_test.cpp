// The client trust in process: which chains a generation of CA bundle and
// CRLs refuses, and why; the bounded text of a refused identity.

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "support/test_certificates.h"
#include "tls/files.h"
#include "tls/identity.h"
#include "tls/trust.h"

namespace qnh::tls {
namespace {

using namespace std::chrono_literals;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(ClientTrustTest, VerdictsOfOneGeneration) {
  testing::TestCertificates certs;
  testing::TempDir dir;
  const auto now = std::chrono::system_clock::now();
  config::TLSConfig tls;
  tls.ClientCAFile = certs.ca();
  tls.CRLFile = dir.WriteFile("crl.pem", certs.RevocationList({&certs.intruder()}, now - 1h, now + 1h));
  Result<ClientTrustFiles> files = LoadClientTrust(tls, "server.tls", now);
  ASSERT_TRUE(files.ok()) << files.error().text();
  TrustStore trust;
  trust.Install(files.value());

  struct Case {
    const char* name;
    std::string chain;
    bool trusted;
    Refusal reason;
  };
  const std::vector<Case> cases = {
      {"from the CA", ReadFile(certs.client().cert), true, {}},
      {"revoked", ReadFile(certs.intruder().cert), false, Refusal::kRevoked},
      {"expired", ReadFile(certs.expired_client().cert), false, Refusal::kExpired},
      {"another CA", ReadFile(certs.foreign_client().cert), false, Refusal::kUntrusted},
      {"no certificate", "", false, Refusal::kUntrusted},
  };
  for (const Case& c : cases) {
    const TrustVerdict verdict = trust.Verify(c.chain, "", now);
    EXPECT_EQ(verdict.trusted, c.trusted) << c.name << ": " << verdict.why;
    if (!c.trusted) {
      EXPECT_EQ(verdict.reason, c.reason) << c.name << ": " << verdict.why;
    }
  }
  // Once the list is past its next update it stays in force.
  EXPECT_FALSE(trust.Verify(ReadFile(certs.intruder().cert), "", now + 2h).trusted);
  EXPECT_TRUE(trust.Verify(ReadFile(certs.client().cert), "", now + 2h).trusted);
  // The certificates a client sends beside its own are intermediates: a
  // root among them vouches for nothing.
  EXPECT_FALSE(trust.Verify(ReadFile(certs.foreign_client().cert), ReadFile(certs.other_ca()), now).trusted);
  EXPECT_FALSE(trust.Verify(ReadFile(certs.intruder().cert), ReadFile(certs.ca()), now).trusted);
}

// `times` copies of `part` after `before`, then `after`.
std::string Repeat(const std::string& part, int times, const std::string& before = "", const std::string& after = "") {
  std::string text = before;
  for (int i = 0; i < times; ++i) text += part;
  text += after;
  return text;
}

TEST(ShownIdentitiesTest, AtMostThreeNamesEachCutShort) {
  const std::string long_name(300, 'a');
  struct Case {
    std::vector<std::string> names;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {{}, "none"},
      {{"a.example"}, "a.example"},
      {{"a", "b", "c"}, "a, b, c"},
      {{"a", "b", "c", "d", "e"}, "a, b, c and 2 more"},
      {{long_name}, Repeat("a", 100, "", "...")},
      // A control byte takes six bytes in a record (\u0001), a quote two.
      {{Repeat("\x01", 20)}, Repeat("\x01", 16, "", "...")},
      {{Repeat("\"", 60)}, Repeat("\"", 50, "", "...")},
      // A cut never splits a character: "\xc3\xa9" takes two bytes.
      {{Repeat("\xc3\xa9", 60, "x")}, Repeat("\xc3\xa9", 49, "x", "...")},
  };
  for (const Case& c : cases) EXPECT_EQ(ShownIdentities(c.names), c.shown);
}

}  // namespace
}  // namespace qnh::tls
