// The connection of one HTTP exchange: a dialled TCP socket, with TLS over
// it for https, read and written under the exchange's deadline.
//
// Reads and writes go to the socket first and wait (poll) only when it has
// nothing to give or no room, so that an answer already there costs one
// call. Under TLS the records are collected and sent before each wait for
// the server, so the handshake's last flight and the request leave in one
// send. TLS leaves the server's certificate and name unchecked and keeps no
// session: the probes need the status only, and the node's API server
// presents a certificate this host does not trust. Failures read like
// "read tcp 127.0.0.1:40002->127.0.0.1:10248: connection reset by peer";
// one that ran out of time carries `kErrIOTimeout`, every other its class
// (failure_reason.h): `tls` for the handshake and TLS errors, `protocol`
// for a connection that broke.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file_descriptor.h"
#include "probes/dialer.h"

namespace qnh::healthzcheck {

// The socket under TLS and the records collected for it, not yet sent.
struct TLSSocket {
  int fd = -1;
  std::string outgoing;
};

class ProbeConnection {
 public:
  // Takes over the connected socket `fd`, plain.
  explicit ProbeConnection(UniqueFd fd);

  // Makes the TLS handshake over the socket before `deadline`, sending
  // `server_name` with it unless it is empty. Afterwards reads and writes go through TLS.
  // Takes its settings from the initialised ProbeLibraries (libraries.h); fails without one.
  Error StartTLS(const std::string& server_name, Deadline deadline);

  // Sends all of `data` before `deadline`.
  Error Write(std::string_view data, Deadline deadline);

  // Waits until something has arrived to read, before `deadline`: after a
  // request nothing can be there yet, so a read would only find it empty.
  Error AwaitAnswer(Deadline deadline);

  // Reads what has arrived, up to `size` bytes, waiting for something until
  // `deadline`. 0 when the server has closed the connection.
  Result<size_t> Read(char* buffer, size_t size, Deadline deadline);

  // True when nothing arrived since the last read, neither bytes nor a
  // close: the connection may carry another request.
  bool Quiet() const;

 private:
  enum class Op { kHandshake, kRead, kWrite };
  struct SSLFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };

  // Runs one TLS call until it completes, waiting on the socket as it asks.
  template <typename Call>
  Result<int> DriveTLS(Op op, Deadline deadline, Call&& call);
  // Sends the TLS records collected so far before `deadline`.
  Error SendCollected(Op op, Deadline deadline);
  // "read tcp <local>-><peer>", "write tcp ..." or "tls handshake": names a failure.
  std::string Describe(Op op) const;
  // `err`, a failure of `op` before its deadline, marked: any in the
  // handshake, or one OpenSSL calls a TLS error (`tls_error`), is `tls`;
  // a connection that broke afterwards is `protocol`.
  Error Failed(Op op, const Error& err, bool tls_error = false) const;

  UniqueFd fd_;
  std::unique_ptr<TLSSocket> socket_;  // where the TLS layer writes; its address stays put when moved
  std::unique_ptr<SSL, SSLFree> tls_;
};

}  // namespace qnh::healthzcheck
