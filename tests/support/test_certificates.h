// Certificates made by openssl at test time, in a temp dir: two CAs, server
// certificates, clients the daemon may allow or not, expired ones.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace qnh::testing {

// One certificate and its key, as file paths.
struct CertificatePair {
  std::string cert;
  std::string key;
};

class TestCertificates {
 public:
  // Makes every certificate below (EC P-256, valid for a day unless said
  // otherwise); throws when openssl fails.
  TestCertificates();

  const std::string& dir() const { return dir_.path(); }
  const std::string& ca() const { return ca_; }              // the CA
  const std::string& other_ca() const { return other_ca_; }  // a CA the daemon does not trust
  // Signed by the CA for "localhost" and 127.0.0.1, common names "server"
  // and "server-b": the first and the rotated one.
  const CertificatePair& server() const { return server_; }
  const CertificatePair& server_b() const { return server_b_; }
  const CertificatePair& expired_server() const { return expired_server_; }
  // Clients signed by the CA: DNS controller.example and URI
  // spiffe://cluster/controller; DNS intruder.example; no subject
  // alternative name, common name "legacy-controller"; expired.
  const CertificatePair& client() const { return client_; }
  const CertificatePair& intruder() const { return intruder_; }
  const CertificatePair& cn_only_client() const { return cn_only_client_; }
  const CertificatePair& expired_client() const { return expired_client_; }
  // Signed by the other CA, DNS controller.example.
  const CertificatePair& foreign_client() const { return foreign_client_; }
  // Signed by the CA, with 1,500 DNS names name-0001.many.example, ...
  const CertificatePair& many_names_client() const { return many_names_client_; }

  // A CRL of the CA, PEM, that revokes `revoked` (none: an empty one), of
  // the given last and next update.
  std::string RevocationList(const std::vector<const CertificatePair*>& revoked,
                             std::chrono::system_clock::time_point last_update,
                             std::chrono::system_clock::time_point next_update) const;

 private:
  CertificatePair Leaf(const std::string& name, const std::string& ca, const std::string& san, bool expired = false);

  TempDir dir_;
  std::string ca_, other_ca_;
  CertificatePair server_, server_b_, expired_server_, client_, intruder_, cn_only_client_, expired_client_,
      foreign_client_, many_names_client_;
};

}  // namespace qnh::testing
