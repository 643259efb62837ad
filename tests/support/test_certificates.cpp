#include "support/test_certificates.h"

#include <stdexcept>
#include <vector>

namespace qnh::testing {
namespace {

void OpenSSL(const std::string& dir, std::vector<std::string> args) {
  // In `dir`: openssl ca reads its database and configuration from there.
  std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$0\" && exec openssl \"$@\"", dir};
  argv.insert(argv.end(), args.begin(), args.end());
  ProgramResult run = RunProgram(argv, std::chrono::seconds(30));
  if (run.status != 0) throw std::runtime_error("openssl " + args[0] + " failed: " + run.err);
}

// `openssl ca` with a database of its own: the one way openssl 3.0 sets
// both ends of a certificate's validity, as an expired one needs.
constexpr char kCAConfig[] =
    "[ca]\ndefault_ca = d\n[d]\ndatabase = index.txt\nnew_certs_dir = .\nserial = serial\n"
    "default_md = sha256\npolicy = p\nunique_subject = no\n[p]\ncommonName = supplied\n";

}  // namespace

TestCertificates::TestCertificates() {
  const std::string& d = dir_.path();
  dir_.WriteFile("ca.cnf", kCAConfig);
  dir_.WriteFile("index.txt", "");
  dir_.WriteFile("serial", "01\n");
  for (const char* name : {"ca", "other-ca"}) {
    OpenSSL(d, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                std::string(name) + ".key", "-out", std::string(name) + ".pem", "-days", "2", "-subj",
                std::string("/CN=") + name});
  }
  ca_ = d + "/ca.pem";
  other_ca_ = d + "/other-ca.pem";
  server_ = Leaf("server", "ca", "DNS:localhost,IP:127.0.0.1");
  server_b_ = Leaf("server-b", "ca", "DNS:localhost,IP:127.0.0.1");
  expired_server_ = Leaf("expired-server", "ca", "DNS:localhost,IP:127.0.0.1", true);
  client_ = Leaf("controller", "ca", "DNS:controller.example,URI:spiffe://cluster/controller");
  intruder_ = Leaf("intruder", "ca", "DNS:intruder.example");
  cn_only_client_ = Leaf("legacy-controller", "ca", "");
  expired_client_ = Leaf("expired-controller", "ca", "DNS:controller.example", true);
  foreign_client_ = Leaf("foreign-controller", "other-ca", "DNS:controller.example");
}

CertificatePair TestCertificates::Leaf(const std::string& name, const std::string& ca, const std::string& san,
                                       bool expired) {
  const std::string& d = dir_.path();
  OpenSSL(d, {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", name + ".key",
              "-out", name + ".csr", "-subj", "/CN=" + name});
  std::vector<std::string> sign = {"ca", "-batch", "-config", "ca.cnf", "-cert", ca + ".pem", "-keyfile",
                                   ca + ".key", "-in", name + ".csr", "-out", name + ".pem", "-notext"};
  if (expired) {
    sign.insert(sign.end(), {"-startdate", "20200101000000Z", "-enddate", "20200102000000Z"});
  } else {
    sign.insert(sign.end(), {"-days", "1"});
  }
  if (!san.empty()) {
    dir_.WriteFile(name + ".ext", "subjectAltName=" + san + "\n");
    sign.insert(sign.end(), {"-extfile", name + ".ext"});
  }
  OpenSSL(d, sign);
  return {d + "/" + name + ".pem", d + "/" + name + ".key"};
}

}  // namespace qnh::testing
