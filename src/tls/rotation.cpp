/*
 * Keeps one TLS section's files in force through their rotations. The constructor records a
 * fingerprint of the files; LookAgain compares a fresh fingerprint with it and, only on a
 * difference, runs Install. Install checks and installs the client trust (when a client CA is
 * set), then the identity, and joins the errors of both. The next-update time of the last
 * installed trust drives StaleCRLs and CRLsStaleAt, which warn once per installed trust.
 */
#include "tls/rotation.h"

#include <openssl/crypto.h>

#include <utility>

#include <fmt/format.h>

namespace qnh::tls {

using std::chrono::system_clock;

namespace {

Error Both(Error first, Error second) {
  // An empty Error tests false, so a lone error passes through unchanged; two join as "first;
  // second".
  if (!first) return second;
  if (!second) return first;
  return Error::New(fmt::format("{}; {}", first.text(), second.text()));
}

}  // namespace

Rotation::Rotation(const config::TLSConfig& tls, std::string section, Installers installers)
    : tls_(tls), section_(std::move(section)), installers_(std::move(installers)), seen_(LookAt(tls)) {}

Error Rotation::Install(system_clock::time_point now) {
  // The identity is installed even when the trust failed, so each part is kept or refused on its
  // own.
  Error trust = tls_.ClientCAFile.empty() ? Error() : InstallTrust(now);
  return Both(std::move(trust), InstallIdentity(now));
}

Error Rotation::InstallTrust(system_clock::time_point now) {
  Result<ClientTrustFiles> files = LoadClientTrust(tls_, section_, now);
  if (!files.ok()) return files.error();
  if (Error err = installers_.trust(files.value())) return err;
  // Updated only after the installer accepts the trust, so a refused file leaves the deadline of
  // the lists still in force.
  crls_next_update_ = files.value().crls_next_update;
  crls_stale_said_ = false;
  return Error();
}

Error Rotation::InstallIdentity(system_clock::time_point now) {
  Result<ServerIdentity> identity = LoadServerIdentity(tls_, section_, now);
  if (!identity.ok()) return identity.error();
  Error err = installers_.identity(identity.value());
  // The PEM holds the key in the clear; it is wiped after the installer returns, whatever it
  // returned.
  OPENSSL_cleanse(identity.value().pem.data(), identity.value().pem.size());
  return err;
}

Rotation::Look Rotation::LookAgain(system_clock::time_point now) {
  FilesSeen now_seen = LookAt(tls_);
  if (now_seen == seen_) return {};
  // Stored before installing, so refused files are not checked again at every look, only once they
  // change again.
  seen_ = std::move(now_seen);
  if (Error err = Install(now)) return {Outcome::kRefused, std::move(err)};
  return {Outcome::kReloaded, Error()};
}

Error Rotation::StaleCRLs(system_clock::time_point now) {
  // With crls_next_update_ at the maximum, now never exceeds it. Lists due at 10:00:00, looked at
  // 10:05:00, give "300 seconds ago".
  if (tls_.ClientCAFile.empty() || crls_stale_said_ || now <= crls_next_update_) return Error();
  crls_stale_said_ = true;
  return Error::New(fmt::format(
      "{}.crl_file {}: a list is past its next update {} seconds ago; the last good lists stay in force", section_,
      tls_.CRLFile, std::chrono::duration_cast<std::chrono::seconds>(now - crls_next_update_).count()));
}

system_clock::time_point Rotation::CRLsStaleAt() const {
  // After the warning the maximum is returned until InstallTrust clears the flag.
  if (tls_.ClientCAFile.empty() || crls_stale_said_) return system_clock::time_point::max();
  return crls_next_update_;
}

}  // namespace qnh::tls
