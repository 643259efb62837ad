/*
 * Counts each gRPC call's end, and each call the binding refused on a limit, into the metrics
 * registry. The factory makes a fresh CallFigures per call, holding the method text gRPC gives for
 * it. That interceptor records the method with the status code at the point the status is about to
 * be sent.
 */
#include "service/call_metrics.h"

namespace qnh::service {
namespace {

namespace gx = grpc::experimental;

class CallFigures final : public gx::Interceptor {
 public:
  CallFigures(const char* method, metrics::Registry& registry) : method_(method), registry_(registry) {}

  void Intercept(gx::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(gx::InterceptionHookPoints::PRE_SEND_STATUS)) {
      registry_.CallFinished(method_, methods->GetSendStatus().error_code());
    }
    // Proceed runs at every hook, whether it was recorded or not, so the call's batch goes on.
    methods->Proceed();
  }

 private:
  const char* const method_;  // the server's own copy, alive for the call
  metrics::Registry& registry_;
};

class CallFiguresFactory final : public gx::ServerInterceptorFactoryInterface {
 public:
  explicit CallFiguresFactory(metrics::Registry& registry) : registry_(registry) {}
  gx::Interceptor* CreateServerInterceptor(gx::ServerRpcInfo* info) override {
    return new CallFigures(info->method(), registry_);
  }

 private:
  metrics::Registry& registry_;
};

}  // namespace

std::unique_ptr<gx::ServerInterceptorFactoryInterface> CallMetricsInterceptor(metrics::Registry& registry) {
  return std::make_unique<CallFiguresFactory>(registry);
}

void CountRefusedCall(const grpc::Status& refused, metrics::Registry* registry) {
  if (registry == nullptr || refused.ok()) return;
  // The binding refuses an oversized header block with RESOURCE_EXHAUSTED
  // and a compressed request it cannot read with INTERNAL.
  const auto limit = refused.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED ? metrics::CallRefusal::kHeaderSize
                                                                                  : metrics::CallRefusal::kCompressed;
  // Any refused code other than RESOURCE_EXHAUSTED is counted as a compressed-request refusal.
  registry->calls_refused[static_cast<size_t>(limit)].Add();
}

}  // namespace qnh::service
