// The grpc.health.v1 Check as one HTTP/2 exchange on a connection the probe owns.
//
// A unary gRPC call is an HTTP/2 POST of one length-prefixed message with
// content-type application/grpc; the answer is headers, one message and
// trailers that carry grpc-status and grpc-message (or, when the call fails
// at once, headers alone). nghttp2 does the framing and header compression;
// the connection, its deadlines and every wait stay on the calling thread.
// The connection counts as ready once it is connected and the server's
// HTTP/2 settings have arrived, as a gRPC channel's does, and it closes when
// the `HealthConnection` goes: nothing of the call outlives it.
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

class HealthConnection {
 public:
  // Connects to `target` ("unix://<path>" or "<host>:<port>", the port 443
  // when left out) and waits for the server's settings, all before
  // `deadline`. The Check call, allowed `call_timeout` (its grpc-timeout),
  // goes out with the connection's first bytes, so that the server need not
  // be woken twice. A failure that comes from the deadline carries
  // kErrIOTimeout; any other (refused, no socket file, closed early) may
  // pass on a retry. Each carries its class (failure_reason.h).
  static Result<HealthConnection> Open(std::string_view target, Deadline deadline,
                                       SteadyClock::duration call_timeout);

  HealthConnection(HealthConnection&&) noexcept;
  HealthConnection& operator=(HealthConnection&&) noexcept;
  ~HealthConnection();

  // What the Check call came to: its status and, when that is OK, the
  // answer's serving status (grpc.health.v1 numbers); when it is not, the
  // failure's class: `grpc_status` for a status the server sent but
  // DeadlineExceeded, `timeout` for that one and for the deadline passing
  // here, `protocol` for an answer that broke off or was malformed.
  struct Answer {
    GrpcStatus status;
    int serving = 0;
    FailureReason failure = FailureReason::kProtocol;
  };

  // The answer to the Check for the whole server (empty service name) sent
  // by Open, waited for until `deadline`, which ends it with DeadlineExceeded.
  Answer Check(Deadline deadline);

  struct Connection;  // the socket and the HTTP/2 session; defined with the code

 private:
  explicit HealthConnection(std::unique_ptr<Connection> connection);

  std::unique_ptr<Connection> connection_;
};

}  // namespace qnh::healthzcheck
