/*
 * Builds a small PKI in a temp dir with the openssl command line: two self-signed CAs, then leaf
 * certificates issued through openssl ca with its own index and serial files. RevocationList uses
 * libcrypto directly to read the CA's certificate and key back and to issue a signed CRL. The
 * constructor writes the CA config and database files before any Leaf call, because openssl ca
 * reads them from the directory. Callers get every result as a file path.
 */
#include "support/test_certificates.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <vector>

namespace qnh::testing {
namespace {

void OpenSSL(const std::string& dir, std::vector<std::string> args) {
  // In `dir`: openssl ca reads its database and configuration from there.
  std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$0\" && exec openssl \"$@\"", dir};
  argv.insert(argv.end(), args.begin(), args.end());
  // Each openssl run is bounded at 30 seconds, and stderr goes into the exception text on failure.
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
  // openssl ca needs an existing empty index and a serial file. The serial starts at 01 and
  // advances with each issued certificate, so every leaf gets its own serial number, which is what
  // a CRL entry names.
  dir_.WriteFile("ca.cnf", kCAConfig);
  dir_.WriteFile("index.txt", "");
  dir_.WriteFile("serial", "01\n");
  for (const char* name : {"ca", "other-ca"}) {
    // The CAs are valid two days, outlasting the one-day leaves. -nodes leaves the keys
    // unencrypted so they can be read back without a password.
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
  // An empty san writes no extension file, so this certificate carries only its common name.
  cn_only_client_ = Leaf("legacy-controller", "ca", "");
  expired_client_ = Leaf("expired-controller", "ca", "DNS:controller.example", true);
  foreign_client_ = Leaf("foreign-controller", "other-ca", "DNS:controller.example");
  std::string many;
  // The first entry has no leading comma: i=1 gives DNS:name-0001.many.example, i=2 gives
  // ,DNS:name-0002.many.example, 27 bytes, well inside the 48-byte buffer.
  for (int i = 1; i <= 1500; ++i) {
    char name[48];
    std::snprintf(name, sizeof name, "%sDNS:name-%04d.many.example", i == 1 ? "" : ",", i);
    many += name;
  }
  // The 1,500 entries make a subjectAltName line of about 40,000 bytes.
  many_names_client_ = Leaf("many-names", "ca", many);
}

namespace {

// Adapts an OpenSSL free function into a unique_ptr deleter, so Owned<X509, X509_free> frees with
// X509_free.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
template <typename T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Deleter<T, Free>>;

template <typename T>
T* ReadPEMFile(const std::string& path, T* (*read)(FILE*, T**, pem_password_cb*, void*)) {
  // fclose runs whether the read returns or throws.
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "r"), std::fclose);
  if (!file) throw std::runtime_error("cannot open " + path);
  // The null password callback and data suffice because every key was written unencrypted with
  // -nodes.
  T* made = read(file.get(), nullptr, nullptr, nullptr);
  if (made == nullptr) throw std::runtime_error("cannot read " + path);
  return made;
}

Owned<ASN1_TIME, ASN1_TIME_free> Time(std::chrono::system_clock::time_point when) {
  // Passing null makes ASN1_TIME_set allocate a new time, which the returned Owned frees.
  return Owned<ASN1_TIME, ASN1_TIME_free>(ASN1_TIME_set(nullptr, std::chrono::system_clock::to_time_t(when)));
}

}  // namespace

std::string TestCertificates::RevocationList(const std::vector<const CertificatePair*>& revoked,
                                             std::chrono::system_clock::time_point last_update,
                                             std::chrono::system_clock::time_point next_update) const {
  Owned<X509, X509_free> ca(ReadPEMFile<X509>(ca_, PEM_read_X509));
  Owned<EVP_PKEY, EVP_PKEY_free> key(ReadPEMFile<EVP_PKEY>(dir_.path() + "/ca.key", PEM_read_PrivateKey));
  Owned<X509_CRL, X509_CRL_free> crl(X509_CRL_new());
  X509_CRL_set_version(crl.get(), X509_CRL_VERSION_2);
  X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(ca.get()));
  // The set1 calls copy the time, so the temporary Owned can be freed at the end of each
  // statement.
  X509_CRL_set1_lastUpdate(crl.get(), Time(last_update).get());
  X509_CRL_set1_nextUpdate(crl.get(), Time(next_update).get());
  for (const CertificatePair* pair : revoked) {
    Owned<X509, X509_free> cert(ReadPEMFile<X509>(pair->cert, PEM_read_X509));
    X509_REVOKED* entry = X509_REVOKED_new();
    // Each entry is the certificate's serial number, revoked as of last_update.
    X509_REVOKED_set_serialNumber(entry, X509_get_serialNumber(cert.get()));
    X509_REVOKED_set_revocationDate(entry, Time(last_update).get());
    // add0 gives the entry to the CRL, which frees it.
    X509_CRL_add0_revoked(crl.get(), entry);
  }
  // Entries are sorted by serial before signing, so the signature covers the final order.
  X509_CRL_sort(crl.get());
  if (X509_CRL_sign(crl.get(), key.get(), EVP_sha256()) == 0) throw std::runtime_error("cannot sign the CRL");
  Owned<BIO, BIO_free_all> out(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509_CRL(out.get(), crl.get());
  char* data = nullptr;
  // The memory BIO still owns data, so the string copies it before out is freed.
  const long size = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

CertificatePair TestCertificates::Leaf(const std::string& name, const std::string& ca, const std::string& san,
                                       bool expired) {
  const std::string& d = dir_.path();
  // Each leaf gets a fresh P-256 key and a CSR whose common name is name; the files are relative
  // to dir.
  OpenSSL(d, {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", name + ".key",
              "-out", name + ".csr", "-subj", "/CN=" + name});
  std::vector<std::string> sign = {"ca", "-batch", "-config", "ca.cnf", "-cert", ca + ".pem", "-keyfile",
                                   ca + ".key", "-in", name + ".csr", "-out", name + ".pem", "-notext"};
  // openssl ca accepts explicit start and end dates, both in the past here. That is the reason the
  // leaves go through openssl ca and its database rather than a simpler signing command.
  if (expired) {
    sign.insert(sign.end(), {"-startdate", "20200101000000Z", "-enddate", "20200102000000Z"});
  } else {
    sign.insert(sign.end(), {"-days", "1"});
  }
  if (!san.empty()) {
    // The SANs reach openssl ca as one subjectAltName line in a per-leaf extension file.
    dir_.WriteFile(name + ".ext", "subjectAltName=" + san + "\n");
    sign.insert(sign.end(), {"-extfile", name + ".ext"});
  }
  OpenSSL(d, sign);
  // The returned paths are absolute under the temp dir, although openssl ran inside it with
  // relative names.
  return {d + "/" + name + ".pem", d + "/" + name + ".key"};
}

}  // namespace qnh::testing
