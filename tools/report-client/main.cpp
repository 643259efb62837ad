// qnh-report: asks a quor-node-health daemon for a node health report, or
// for its own grpc.health.v1 status, prints the answer and says in its exit
// status what it found, as the standard gRPC health probe tool does:
// 0 healthy, 1 bad arguments, 2 no connection, 3 the call failed, 4 answered
// but unhealthy. `qnh-report --help` shows examples.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <variant>

#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>

#include "grpc/health/v1/health.grpc.pb.h"
#include "handshake_cause.h"
#include "options.h"
#include "output.h"
#include "pkg/quornodehealth/quor_node_health.grpc.pb.h"

namespace qnh::report_client {
namespace {

std::string Seconds(std::chrono::milliseconds duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%gs", static_cast<double>(duration.count()) / 1000);
  return text;
}

std::chrono::system_clock::time_point After(std::chrono::milliseconds duration) {
  return std::chrono::system_clock::now() + duration;
}

// Why the channel did not connect: the cause of a failed TLS handshake
// when a handshake of the client's own can tell it, else what gRPC tells a
// call that fails at once (the handshake's error).
std::string WhyNotConnected(const std::shared_ptr<grpc::Channel>& channel, const Options& opts) {
  if (std::string cause = HandshakeCause(opts); !cause.empty()) return cause;
  grpc::ClientContext context;
  context.set_deadline(After(std::chrono::seconds(1)));
  grpc::health::v1::HealthCheckResponse response;
  grpc::Status status = grpc::health::v1::Health::NewStub(channel)->Check(&context, {}, &response);
  return status.error_message();
}

// Waits for the channel to connect; the connection is made once, here, so
// that its failure is told apart from the call's.
bool Connect(const std::shared_ptr<grpc::Channel>& channel, const Options& opts) {
  if (channel->WaitForConnected(After(opts.connect_timeout))) return true;
  const std::string reason = opts.tls.enabled ? ": " + WhyNotConnected(channel, opts) : "";
  std::fprintf(stderr, "error: no connection to %s within %s%s\n", opts.address.c_str(),
               Seconds(opts.connect_timeout).c_str(), reason.c_str());
  return false;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The channel's TLS credentials: the CA and client pair from the files,
// when given. Verifying ones are gRPC's plain SSL credentials; without
// verification, TLS credentials that take any certificate the daemon shows.
std::shared_ptr<grpc::ChannelCredentials> TLSCredentials(const TLSOptions& tls) {
  const std::string key = tls.client_key.empty() ? "" : ReadFile(tls.client_key);
  const std::string cert = tls.client_cert.empty() ? "" : ReadFile(tls.client_cert);
  if (!tls.no_verify) {
    grpc::SslCredentialsOptions options;
    options.pem_root_certs = tls.ca_cert.empty() ? "" : ReadFile(tls.ca_cert);  // empty: the system's
    options.pem_private_key = key;
    options.pem_cert_chain = cert;
    return grpc::SslCredentials(options);
  }
  grpc::experimental::TlsChannelCredentialsOptions options;
  if (!cert.empty()) {
    options.set_certificate_provider(std::make_shared<grpc::experimental::StaticDataCertificateProvider>(
        std::vector<grpc::experimental::IdentityKeyCertPair>{{key, cert}}));
    options.watch_identity_key_cert_pairs();
  }
  options.set_verify_server_certs(false);
  options.set_certificate_verifier(std::make_shared<grpc::experimental::NoOpCertificateVerifier>());
  options.set_check_call_host(false);
  return grpc::experimental::TlsCredentials(options);
}

std::shared_ptr<grpc::Channel> MakeChannel(const Options& opts) {
  if (!opts.tls.enabled) return grpc::CreateChannel(opts.address, grpc::InsecureChannelCredentials());
  grpc::ChannelArguments args;
  if (!opts.tls.server_name.empty()) args.SetSslTargetNameOverride(opts.tls.server_name);
  return grpc::CreateCustomChannel(opts.address, TLSCredentials(opts.tls), args);
}

int RpcFailed(const grpc::Status& status) {
  std::fprintf(stderr, "error: the call failed: code %d: %s\n", static_cast<int>(status.error_code()),
               status.error_message().c_str());
  return kRpcFailure;
}

void Print(const std::string& text) { std::fputs(text.c_str(), stdout); }

int RunCheck(const std::shared_ptr<grpc::Channel>& channel, const Options& opts) {
  grpc::health::v1::HealthCheckRequest request;
  request.set_service(opts.service);
  grpc::health::v1::HealthCheckResponse response;
  grpc::ClientContext context;
  context.set_deadline(After(opts.rpc_timeout));
  grpc::Status status = grpc::health::v1::Health::NewStub(channel)->Check(&context, request, &response);
  if (!status.ok()) return RpcFailed(status);
  Print(opts.output == OutputFormat::kTable ? CheckTable(opts.service, response) : JsonText(response));
  return response.status() == grpc::health::v1::HealthCheckResponse::SERVING ? kHealthy : kUnhealthy;
}

quornodehealth::GetReportTask ReportRequest(const Options& opts) {
  quornodehealth::GetReportTask request;
  request.set_task_id(opts.task_id);
  if (opts.cilium.empty()) return request;
  auto* asked = request.mutable_need_check_cilium();
  for (const std::string& name : opts.cilium) {
    if (name == "agent") asked->set_agent(true);
    if (name == "operator") asked->set_operator_(true);
    if (name == "envoy") asked->set_envoy(true);
    if (name == "hubble_relay") asked->set_hubble_relay(true);
  }
  return request;
}

int RunReport(const std::shared_ptr<grpc::Channel>& channel, const Options& opts) {
  quornodehealth::GetReportTask request = ReportRequest(opts);
  quornodehealth::GetReportResponse response;
  grpc::ClientContext context;
  context.set_deadline(After(opts.rpc_timeout));
  grpc::Status status =
      quornodehealth::QuorNodeHealth::NewStub(channel)->GetHealthReport(&context, request, &response);
  if (!status.ok()) return RpcFailed(status);
  const healthcheck::CiliumComponents& asked = request.need_check_cilium();
  const FailureReasons reasons = FailureReasonsFrom(context.GetServerTrailingMetadata());
  Print(opts.output == OutputFormat::kTable ? ReportTable(response, asked, reasons) : JsonText(response));
  if (response.code() != 0) {
    std::fprintf(stderr, "unhealthy: the daemon did not complete the report: code %u: %s\n", response.code(),
                 response.message().c_str());
    return kUnhealthy;
  }
  std::vector<std::string> unhealthy = UnhealthyComponents(response, asked);
  if (unhealthy.empty()) return kHealthy;
  std::fputs(UnhealthyLine(unhealthy, reasons).c_str(), stderr);
  return kUnhealthy;
}

int Run(const Options& opts) {
  std::shared_ptr<grpc::Channel> channel = MakeChannel(opts);
  if (!Connect(channel, opts)) {
    // gRPC may be in the middle of another connection attempt; grpc 1.51
    // leaks the handshake of an attempt torn down at exit. Nothing is left
    // to do, so the process ends here without the teardown.
    std::fflush(stderr);
    std::_Exit(kConnectionFailure);
  }
  return opts.check ? RunCheck(channel, opts) : RunReport(channel, opts);
}

// The gRPC library writes lines of its own to standard error ("E1217 ...
// ssl_transport_security.cc ... Handshake failed"), and protobuf its
// complaints: the client's output is its own messages only.
void SilenceLibraryLogs() {
  gpr_set_log_function([](gpr_log_func_args*) {});
  google::protobuf::SetLogHandler(nullptr);
}

}  // namespace
}  // namespace qnh::report_client

int main(int argc, char** argv) {
  using namespace qnh::report_client;
  SilenceLibraryLogs();
  auto parsed = ParseOptions(argc, argv);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  return Run(std::get<Options>(parsed));
}
