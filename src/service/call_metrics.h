// Counts the server's calls for the metrics endpoint.
//
// A server interceptor sees every call of the daemon's methods end and
// records its method and status code; it is installed only when the
// metrics are on, so a server without them does no such work.
#pragma once

#include <grpcpp/support/server_interceptor.h>

#include <memory>
#include <vector>

#include "metrics/registry.h"

namespace qnh::service {

// The interceptor factory to give the server builder: its interceptors
// record into `registry`.
std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> CallMetricsInterceptor(
    metrics::Registry& registry);

// Counts a call the binding refused on a limit (its status from
// protocol::RefuseMalformedCall) into `registry`; null: the metrics are off.
void CountRefusedCall(const grpc::Status& refused, metrics::Registry* registry);

}  // namespace qnh::service
