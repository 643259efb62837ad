// The grpc.health.v1 Check as the client side of one HTTP/2 session, on bytes
// alone: the server's bytes in, the bytes to send and the call's verdict out.
//
// A unary gRPC call is an HTTP/2 POST of one length-prefixed message with
// content-type application/grpc; the answer is headers, one message and
// trailers that carry grpc-status and grpc-message (or, when the call fails
// at once, headers alone). nghttp2 does the framing and header compression;
// this session adds gRPC's rules: the message framing, which header block's
// status counts, the bounds on what the answer may carry, and every status,
// text and failure class (failure_reason.h) the call can end in. It has no
// socket, reads no clock and never waits: the connection around it
// (grpc_health_connection.h) does the I/O and keeps the deadlines. A
// session is used by one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "probes/dialer.h"
#include "probes/failure_reason.h"

namespace qnh::healthzcheck {

// Status codes as gRPC numbers them.
enum class GrpcCode : int {
  kOK = 0,
  kCancelled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// "Canceled", "DeadlineExceeded", ...: the names in "rpc error: code = <name>".
std::string_view GrpcCodeName(GrpcCode code);

struct GrpcStatus {
  GrpcCode code = GrpcCode::kOK;
  std::string message;
  bool ok() const { return code == GrpcCode::kOK; }
};

class HealthCallSession {
 public:
  // What the Check call came to: its status and, when that is OK, the
  // answer's serving status (grpc.health.v1 numbers); when it is not, the
  // failure's class: `grpc_status` for a status the server sent but
  // DeadlineExceeded, `timeout` for that one and for a deadline that passed
  // at the client, `protocol` for an answer that broke off or was malformed.
  struct Answer {
    GrpcStatus status;
    int serving = 0;
    FailureReason failure = FailureReason::kProtocol;

    // A failed call as the probe reports it, with its class:
    // "rpc error: code = Unavailable desc = draining".
    Error error() const;
  };

  // A session with the connection preface, its settings and the Check for
  // the whole server (empty service name) queued: `authority` is the
  // call's :authority, `call_timeout` its grpc-timeout. Fails only for the
  // daemon's own resources (kErrOwnResources).
  static Result<HealthCallSession> Start(std::string_view authority, SteadyClock::duration call_timeout);

  HealthCallSession(HealthCallSession&&) noexcept;
  HealthCallSession& operator=(HealthCallSession&&) noexcept;
  ~HealthCallSession();

  // The connection's first bytes: the preface, the settings and the call,
  // so that the server need not be woken twice. Taken once, before any
  // bytes are received; a failure is a `request` one.
  Result<std::string> FirstBytes();

  // Takes the next bytes the server sent (any piece of them; none after a
  // wake-up that brought nothing) and yields what the session owes the
  // server now (the settings' acknowledgement, a PING's, window updates, a
  // reset of a call whose answer broke a bound), to be sent before the next
  // read. It owes nothing after the read that brought the server's
  // settings, nor once the call has ended: reading first keeps a server that
  // closes at once after the call from finding bytes of ours unread, which
  // would turn its close into a reset. Fails, marked `protocol`, when the
  // bytes are not HTTP/2 as a server must speak it, or end the connection
  // while the call is open.
  Result<std::string> Receive(std::string_view bytes);

  // The failure, marked `protocol`, of a connection the server closed while
  // the session still waited for bytes (its settings or the answer).
  Error ServerClosed() const;

  // The server's settings have arrived: the connection is ready, as a gRPC
  // channel's is.
  bool ready() const;
  // The call's stream has closed (or never opened): answer() is final.
  bool call_ended() const;
  // What the call came to, once it has ended.
  Answer answer() const;

  // The answer of a call whose connection broke off before it ended:
  // `err` from the connection, Receive or ServerClosed. One that carries
  // kErrIOTimeout (the call's deadline passed) is DeadlineExceeded.
  static Answer BrokenOff(const Error& err);

  struct State;  // the nghttp2 session and the call as it arrives; defined with the code

 private:
  explicit HealthCallSession(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;  // nghttp2 holds its address: it stays put when the session moves
};

}  // namespace qnh::healthzcheck
