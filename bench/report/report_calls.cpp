// report_calls: asks a daemon for N full reports (all seven components) in
// sequence on one kept channel, so that bench/report/syscalls.sh can count
// a report's system calls without a new connection per report.
//
//   report_calls ADDRESS N
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <grpcpp/grpcpp.h>

#include "pkg/quornodehealth/quor_node_health.grpc.pb.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: report_calls ADDRESS N\n");
    return 1;
  }
  auto stub = quornodehealth::QuorNodeHealth::NewStub(
      grpc::CreateChannel(argv[1], grpc::InsecureChannelCredentials()));
  quornodehealth::GetReportTask request;
  request.set_task_id("syscalls");
  request.mutable_need_check_cilium()->set_agent(true);
  request.mutable_need_check_cilium()->set_operator_(true);
  request.mutable_need_check_cilium()->set_envoy(true);
  const int calls = std::atoi(argv[2]);
  for (int i = 0; i < calls; ++i) {
    quornodehealth::GetReportResponse response;
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    if (const grpc::Status status = stub->GetHealthReport(&context, request, &response); !status.ok()) {
      std::fprintf(stderr, "report call failed: %s\n", status.error_message().c_str());
      return 1;
    }
  }
  return 0;
}
