/*
 * Reads a listener's PEM files into memory, parses them with OpenSSL and checks them before
 * anything is handed on. LoadServerIdentity reads the chain, then the key; it checks that the key
 * matches the leaf, that each certificate is signed by the next, and that the leaf is valid at
 * `now`, then writes chain and key out again as one PEM text. LoadClientTrust reads the CA bundle
 * and, when crl_file is set, the CRLs, each of which must be signed by a bundle CA and be in force
 * at `now`. LookAt gives a stat fingerprint of the files for a caller to compare between looks.
 */
#include "tls/files.h"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/file_descriptor.h"
#include "base/openssl_handles.h"

namespace qnh::tls {
namespace {

using std::chrono::system_clock;

// A setting and the file it names, as errors show them.
struct PEMFile {
  std::string_view section;
  std::string_view key;
  // Held by reference, not copied, so a PEMFile must not outlive the configuration string it
  // names; every use here ends within one call.
  const std::string& path;
  // For example "server.tls.cert_file /etc/c.pem".
  std::string Named() const { return fmt::format("{}.{} {}", section, key, path); }
  Error Fail(std::string_view why) const { return Error::New(fmt::format("{}: {}", Named(), why)); }
};

// Never asks for a passphrase: an encrypted key fails to load instead of
// waiting on a terminal.
int NoPassphrase(char*, int, int, void*) { return -1; }

// OpenSSL's reason for the last failure, its error queue then cleared.
std::string LastReason() {
  // The queue is cleared whether or not a reason was found, so later checks that peek at the last
  // error see only their own.
  const unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? reason : "unknown reason";
}

Result<std::string> ReadPEM(const PEMFile& file) {
  Result<std::string> text = ReadWholeFile(file.path, kMaxPEMFileBytes, "file");
  // The read error is prefixed with the setting, as in "server.tls.cert_file".
  if (!text.ok()) return Error::Wrap(fmt::format("{}.{}", file.section, file.key), text.error());
  return text;
}

// Every certificate in the file, in order. A block that does not parse
// (a file cut short while it was written) fails the whole file.
Result<std::vector<OpenSSLPtr<X509>>> ParseCertificates(const PEMFile& file, const std::string& text) {
  OpenSSLPtr<BIO> in(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  std::vector<OpenSSLPtr<X509>> certs;
  // The read returns null both at the end of the text and on a bad block; the loop cannot tell
  // them apart, so the error queue decides after it.
  while (OpenSSLPtr<X509> cert{PEM_read_bio_X509(in.get(), nullptr, NoPassphrase, nullptr)}) {
    certs.push_back(std::move(cert));
  }
  const unsigned long last = ERR_peek_last_error();
  // Running out of input leaves PEM's "no start line" as the last error; any other last error
  // means a block began but did not parse. Two good certificates and then one cut short give
  // "certificate 3 does not parse".
  const bool clean_end = ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
  if (!clean_end) return file.Fail(fmt::format("certificate {} does not parse: {}", certs.size() + 1, LastReason()));
  // Cleared so that the expected end-of-input error does not linger on this thread's queue.
  ERR_clear_error();
  // Text with no PEM block at all also ends cleanly, so emptiness is checked on its own.
  if (certs.empty()) return file.Fail("no PEM certificate in it");
  return certs;
}

Result<OpenSSLPtr<EVP_PKEY>> ParseKey(const PEMFile& file, const std::string& text) {
  OpenSSLPtr<BIO> in(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  // Only the first key in the text is read; with NoPassphrase an encrypted key comes back as null
  // here.
  OpenSSLPtr<EVP_PKEY> key(PEM_read_bio_PrivateKey(in.get(), nullptr, NoPassphrase, nullptr));
  if (!key) {
    ERR_clear_error();  // OpenSSL's reason ("unsupported", "bad decrypt") says less than this
    return file.Fail("no unencrypted PEM private key in it");
  }
  return key;
}

std::string UTCText(const ASN1_TIME* when) {
  std::tm tm{};
  // A time OpenSSL cannot convert still yields a message rather than failing the error being
  // built.
  if (ASN1_TIME_to_tm(when, &tm) != 1) return "an unreadable time";
  char text[32];
  // The buffer holds the 23 characters of this form and the terminator.
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return text;
}

system_clock::time_point TimePoint(const ASN1_TIME* when) {
  std::tm tm{};
  // An unreadable time gives the clock's epoch, a time long past.
  if (ASN1_TIME_to_tm(when, &tm) != 1) return {};
  // timegm reads the broken-down time as UTC, which is what ASN1_TIME_to_tm fills in.
  return system_clock::from_time_t(timegm(&tm));
}

Error CheckChain(const PEMFile& file, const std::vector<OpenSSLPtr<X509>>& certs, system_clock::time_point now) {
  // Adjacent pairs only: with three certificates this verifies 1 with the key of 2, and 2 with the
  // key of 3.
  for (size_t i = 0; i + 1 < certs.size(); ++i) {
    if (X509_verify(certs[i].get(), X509_get0_pubkey(certs[i + 1].get())) != 1) {
      ERR_clear_error();
      return file.Fail(fmt::format("certificate {} is not signed by certificate {} after it", i + 1, i + 2));
    }
  }
  // Not empty: ParseCertificates refuses a file without a certificate.
  const X509* leaf = certs.front().get();
  time_t at = system_clock::to_time_t(now);
  // X509_cmp_time is negative when the certificate's time lies before `at`, so a notAfter before
  // now means expired and a notBefore after now means not yet valid.
  if (X509_cmp_time(X509_get0_notAfter(leaf), &at) < 0) {
    return file.Fail(fmt::format("the certificate has expired (not after {})", UTCText(X509_get0_notAfter(leaf))));
  }
  if (X509_cmp_time(X509_get0_notBefore(leaf), &at) > 0) {
    return file.Fail(fmt::format("the certificate is not valid yet (not before {})", UTCText(X509_get0_notBefore(leaf))));
  }
  return Error();
}

// The chain and the key, written afresh: the library reads exactly what was checked.
Result<std::string> WritePEM(std::string_view section, const std::vector<OpenSSLPtr<X509>>& certs, EVP_PKEY* key) {
  OpenSSLPtr<BIO> out(BIO_new(BIO_s_mem()));
  // Each write runs only if every earlier one succeeded, so the first failure stops the rest and
  // its reason is reported.
  bool written = out != nullptr;
  for (const auto& cert : certs) written = written && PEM_write_bio_X509(out.get(), cert.get()) == 1;
  // The key is written without a cipher or passphrase.
  written = written && PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  if (!written) return Error::New(fmt::format("{}: the checked copy cannot be made: {}", section, LastReason()));
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  // The text is copied out of the BIO, whose buffer is then wiped because it holds the private key
  // in the clear; the returned copy is the caller's to wipe.
  std::string pem(data, static_cast<size_t>(size));
  OPENSSL_cleanse(data, static_cast<size_t>(size));
  return pem;
}

// Every CRL in the file, in order, as ParseCertificates reads certificates.
Result<std::vector<OpenSSLPtr<X509_CRL>>> ParseCRLs(const PEMFile& file, const std::string& text) {
  OpenSSLPtr<BIO> in(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  std::vector<OpenSSLPtr<X509_CRL>> crls;
  while (OpenSSLPtr<X509_CRL> crl{PEM_read_bio_X509_CRL(in.get(), nullptr, NoPassphrase, nullptr)}) {
    crls.push_back(std::move(crl));
  }
  const unsigned long last = ERR_peek_last_error();
  // The same end test as ParseCertificates: only PEM's "no start line" as the last error marks a
  // clean end.
  const bool clean_end = ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
  if (!clean_end) return file.Fail(fmt::format("CRL {} does not parse: {}", crls.size() + 1, LastReason()));
  ERR_clear_error();
  if (crls.empty()) return file.Fail("no PEM CRL in it");
  return crls;
}

// The CA of `cas` that signed `crl`, or null.
const X509* Issuer(X509_CRL* crl, const std::vector<OpenSSLPtr<X509>>& cas) {
  for (const auto& ca : cas) {
    // A matching issuer name is not enough: the CRL's signature must also verify under that CA's
    // key, and each CA with the same subject is tried in turn.
    if (X509_NAME_cmp(X509_get_subject_name(ca.get()), X509_CRL_get_issuer(crl)) != 0) continue;
    if (X509_CRL_verify(crl, X509_get0_pubkey(ca.get())) == 1) return ca.get();
    // A failed verify leaves errors on the queue; they are cleared before the next candidate.
    ERR_clear_error();
  }
  return nullptr;
}

Error CheckCRLs(const PEMFile& file, const std::vector<OpenSSLPtr<X509_CRL>>& crls,
                const std::vector<OpenSSLPtr<X509>>& cas, system_clock::time_point now) {
  time_t at = system_clock::to_time_t(now);
  for (size_t i = 0; i < crls.size(); ++i) {
    X509_CRL* crl = crls[i].get();
    if (Issuer(crl, cas) == nullptr) {
      return file.Fail(fmt::format("CRL {} is not signed by a certificate of {}.client_ca_file", i + 1, file.section));
    }
    if (X509_cmp_time(X509_CRL_get0_lastUpdate(crl), &at) > 0) {
      return file.Fail(fmt::format("CRL {} is not valid yet (last update {})", i + 1,
                                   UTCText(X509_CRL_get0_lastUpdate(crl))));
    }
    // A list without a next update is never past it, and later it does not lower crls_next_update.
    const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl);
    if (next != nullptr && X509_cmp_time(next, &at) < 0) {
      return file.Fail(fmt::format("CRL {} is past its next update ({})", i + 1, UTCText(next)));
    }
  }
  return Error();
}

}  // namespace

Result<ServerIdentity> LoadServerIdentity(const config::TLSConfig& tls, std::string_view section,
                                          system_clock::time_point now) {
  // Both settings are built up front so that a mismatch error can name the certificate file too.
  const PEMFile cert_file{section, "cert_file", tls.CertFile}, key_file{section, "key_file", tls.KeyFile};
  Result<std::string> cert_text = ReadPEM(cert_file);
  if (!cert_text.ok()) return cert_text.error();
  Result<std::vector<OpenSSLPtr<X509>>> certs = ParseCertificates(cert_file, cert_text.value());
  if (!certs.ok()) return certs.error();
  // The key is read only after the certificates parse, so a bad certificate file fails before any
  // key text is in memory.
  Result<std::string> key_text = ReadPEM(key_file);
  if (!key_text.ok()) return key_text.error();
  Result<OpenSSLPtr<EVP_PKEY>> key = ParseKey(key_file, key_text.value());
  // Wiped right after parsing and before the result is looked at, so the key text is cleared
  // whether parsing succeeded or not.
  OPENSSL_cleanse(key_text.value().data(), key_text.value().size());
  if (!key.ok()) return key.error();
  // Matched against the leaf only, the first certificate of the file.
  if (X509_check_private_key(certs.value().front().get(), key.value().get()) != 1) {
    ERR_clear_error();
    return key_file.Fail(fmt::format("the key does not match the certificate of {}", cert_file.Named()));
  }
  if (Error err = CheckChain(cert_file, certs.value(), now)) return err;
  // Written only after every check, so the text holds exactly what passed.
  Result<std::string> pem = WritePEM(section, certs.value(), key.value().get());
  if (!pem.ok()) return pem.error();
  const X509* leaf = certs.value().front().get();
  ServerIdentity identity;
  identity.pem = std::move(pem).value();
  identity.not_after = TimePoint(X509_get0_notAfter(leaf));
  identity.not_before = TimePoint(X509_get0_notBefore(leaf));
  identity.chain = std::move(certs).value();
  identity.key = std::move(key).value();
  return identity;
}

Result<std::string> LoadClientCA(const config::TLSConfig& tls, std::string_view section) {
  const PEMFile ca_file{section, "client_ca_file", tls.ClientCAFile};
  Result<std::string> text = ReadPEM(ca_file);
  if (!text.ok()) return text.error();
  Result<std::vector<OpenSSLPtr<X509>>> certs = ParseCertificates(ca_file, text.value());
  if (!certs.ok()) return certs.error();
  // The bundle is returned as read; parsing only proves it holds at least one certificate.
  return text;
}

Result<ClientTrustFiles> LoadClientTrust(const config::TLSConfig& tls, std::string_view section,
                                         system_clock::time_point now) {
  ClientTrustFiles trust;
  Result<std::string> ca_pem = LoadClientCA(tls, section);
  if (!ca_pem.ok()) return ca_pem.error();
  trust.ca_pem = std::move(ca_pem).value();
  // Parsed again to keep the certificates; the temporary PEMFile names the same setting, so any
  // error reads as LoadClientCA's would.
  Result<std::vector<OpenSSLPtr<X509>>> cas = ParseCertificates({section, "client_ca_file", tls.ClientCAFile}, trust.ca_pem);
  if (!cas.ok()) return cas.error();
  trust.cas = std::move(cas).value();
  // Without crl_file the trust holds no lists, and crls_next_update stays at the maximum.
  if (tls.CRLFile.empty()) return trust;
  const PEMFile crl_file{section, "crl_file", tls.CRLFile};
  Result<std::string> text = ReadPEM(crl_file);
  if (!text.ok()) return text.error();
  Result<std::vector<OpenSSLPtr<X509_CRL>>> crls = ParseCRLs(crl_file, text.value());
  if (!crls.ok()) return crls.error();
  if (Error err = CheckCRLs(crl_file, crls.value(), trust.cas, now)) return err;
  trust.crls = std::move(crls).value();
  for (const auto& crl : trust.crls) {
    if (const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl.get())) {
      // The earliest one wins: lists due at 10:00 and 12:00 give 10:00.
      trust.crls_next_update = std::min(trust.crls_next_update, TimePoint(next));
    }
  }
  return trust;
}

FilesSeen LookAt(const config::TLSConfig& tls) {
  FilesSeen seen;
  // The order is fixed, so unchanged files give an equal string at each look.
  for (const std::string* path : {&tls.CertFile, &tls.KeyFile, &tls.ClientCAFile, &tls.CRLFile}) {
    struct stat st {};
    if (path->empty()) continue;
    // stat follows symbolic links, so a link pointed at a new file changes the device and inode
    // even when the size and time match.
    if (::stat(path->c_str(), &st) != 0) {
      // A failed stat is recorded by its errno, so a file that goes missing or comes back also
      // changes the fingerprint.
      seen += fmt::format("{} errno {};", *path, errno);
      continue;
    }
    // With nanoseconds, two writes of the same size within one second still differ where the file
    // system keeps sub-second times.
    seen += fmt::format("{} {} {} {} {}.{};", *path, st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec,
                        st.st_mtim.tv_nsec);
  }
  return seen;
}

Error KeepKeyOutOfCoreDumps() {
  const rlimit none{0, 0};
  (void)::setrlimit(RLIMIT_CORE, &none);  // lowering cannot fail but for a sandbox's filter; the flag suffices
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return Error::FromErrno("prctl PR_SET_DUMPABLE");
  return Error();
}

}  // namespace qnh::tls
