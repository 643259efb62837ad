// A TLS section's files put in force, and kept so as they rotate.
//
// At start every file is checked (files.h) and what passed is handed to the
// listener's installers: the client trust first (with a client CA), so that
// a new certificate is never served before the CA that comes with it, then
// the certificate and its key. Each later look compares the files (path,
// inode, size, modification time); when they changed they are checked
// again, and each part that passes is installed while one that does not
// leaves the last good one in force. A CRL in force that passes its next
// update stays in force: `StaleCRLs` says so once.
//
// The listener keeps the clock and the records: the report server on its
// refresh thread, the metrics endpoint on its event loop. Threads: one
// caller at a time.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"
#include "config/config.h"
#include "tls/files.h"

namespace qnh::tls {

class Rotation {
 public:
  struct Installers {
    // Puts a checked client trust in force; called only with a client CA.
    std::function<Error(const ClientTrustFiles&)> trust;
    // Puts a checked certificate chain and key in force.
    std::function<Error(ServerIdentity&)> identity;
  };

  // `section` names the files in errors ("server.tls").
  Rotation(const config::TLSConfig& tls, std::string section, Installers installers);

  // Checks every file and installs what passes; the errors of what did not.
  Error Install(std::chrono::system_clock::time_point now);

  // One look at the files. Unchanged: nothing done.
  enum class Outcome { kUnchanged, kReloaded, kRefused };
  struct Look {
    Outcome outcome = Outcome::kUnchanged;
    Error error;  // kRefused: why
  };
  Look LookAgain(std::chrono::system_clock::time_point now);

  // Once after the CRLs in force passed their next update (until new ones
  // are installed): the error to tell, "<section>.crl_file PATH: a list is
  // past its next update N seconds ago; the last good lists stay in force".
  Error StaleCRLs(std::chrono::system_clock::time_point now);
  // The next update that `StaleCRLs` waits for to pass; the maximum while
  // it has nothing to wait for (no CRLs in force, or said already).
  std::chrono::system_clock::time_point CRLsStaleAt() const;

  const config::TLSConfig& files() const { return tls_; }
  const std::string& section() const { return section_; }

 private:
  Error InstallTrust(std::chrono::system_clock::time_point now);
  Error InstallIdentity(std::chrono::system_clock::time_point now);

  const config::TLSConfig tls_;
  const std::string section_;
  const Installers installers_;
  FilesSeen seen_;
  std::chrono::system_clock::time_point crls_next_update_ = std::chrono::system_clock::time_point::max();
  bool crls_stale_said_ = false;
};

}  // namespace qnh::tls
