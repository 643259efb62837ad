// The grpc.health.v1 Check over a connection the probe owns: the socket, the
// waits and the deadlines around the call's HTTP/2 session
// (grpc_health_call.h), which holds every rule of the exchange.
//
// The connection, its deadlines and every wait stay on the calling thread.
// The connection counts as ready once it is connected and the server's
// HTTP/2 settings have arrived, as a gRPC channel's does, and it closes when
// the `HealthConnection` goes: nothing of the call outlives it.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/file_descriptor.h"
#include "probes/dialer.h"
#include "probes/grpc_health_call.h"

namespace qnh::healthzcheck {

class HealthConnection {
 public:
  using Answer = HealthCallSession::Answer;

  // Connects to `target` ("unix://<path>" or "<host>:<port>", the port 443
  // when left out) and waits for the server's settings, all before
  // `deadline`. The Check call, allowed `call_timeout` (its grpc-timeout),
  // goes out with the connection's first bytes, so that the server need not
  // be woken twice. A failure that comes from the deadline carries
  // kErrIOTimeout; any other (refused, no socket file, closed early) may
  // pass on a retry. Each carries its class (failure_reason.h).
  static Result<HealthConnection> Open(std::string_view target, Deadline deadline,
                                       SteadyClock::duration call_timeout);

  // The answer to the Check for the whole server (empty service name) sent
  // by Open, waited for until `deadline`, which ends it with DeadlineExceeded.
  Answer Check(Deadline deadline);

 private:
  HealthConnection(UniqueFd&& fd, HealthCallSession&& session);

  // Waits for bytes from the server until `deadline`, hands them to the
  // session and sends what it owes.
  Error Exchange(Deadline deadline);

  UniqueFd fd_;
  HealthCallSession session_;
};

}  // namespace qnh::healthzcheck
