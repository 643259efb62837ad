/*
 * Implements the per-call mutual-TLS gate that runs as the server's auth metadata processor.
 * Process asks the shared ClientTrust first. It then compares the identities the certificate
 * presents, read by PresentedIdentities from the auth context, with the allow list, and counts
 * each refusal in the trust's registry when it has one.
 */
#include "service/client_identity.h"

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "metrics/registry.h"
#include "tls/identity.h"

namespace qnh::service {
namespace {

constexpr std::string_view kHealthMethods = "/grpc.health.v1.Health/";

std::vector<std::string> Values(const grpc::AuthContext& context, const char* property) {
  std::vector<std::string> values;
  for (const grpc::string_ref& value : context.FindPropertyValues(property)) {
    values.emplace_back(value.data(), value.size());
  }
  return values;
}

bool IsHealthCall(const grpc::AuthMetadataProcessor::InputMetadata& metadata) {
  auto path = metadata.find(":path");
  // A call without a :path header is not treated as a health call, so it goes through the identity
  // check.
  return path != metadata.end() && std::string_view(path->second.data(), path->second.size()).starts_with(kHealthMethods);
}

}  // namespace

std::vector<std::string> PresentedIdentities(const grpc::AuthContext& context) {
  // The common name is read only when there is no subject alternative name at all; otherwise DNS
  // names come first, then URIs, and the common name is ignored, so a certificate with one URI
  // name and a common name presents just the URI.
  if (context.FindPropertyValues("x509_subject_alternative_name").empty()) {
    return Values(context, "x509_common_name");
  }
  std::vector<std::string> names = Values(context, "peer_dns");
  for (std::string& uri : Values(context, "peer_uri")) names.push_back(std::move(uri));
  return names;
}

ClientIdentityCheck::ClientIdentityCheck(const log::Logger& logger, std::shared_ptr<ClientTrust> trust,
                                         std::vector<std::string> allowed)
    : logger_(logger), trust_(std::move(trust)), allowed_(std::move(allowed)) {}

grpc::Status ClientIdentityCheck::Process(const InputMetadata& auth_metadata, grpc::AuthContext* context,
                                          OutputMetadata*, OutputMetadata*) {
  if (const TrustVerdict verdict = trust_->CheckCall(*context); !verdict.trusted) {
    return grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                        fmt::format("client certificate no longer trusted: {}", verdict.why));
  }
  // The trust check above applies to health calls too; only the identity check is skipped for
  // them.
  if (allowed_.empty() || IsHealthCall(auth_metadata)) return grpc::Status::OK;
  const std::vector<std::string> presented = PresentedIdentities(*context);
  if (tls::IsAllowed(presented, allowed_)) return grpc::Status::OK;
  if (metrics::Registry* registry = trust_->figures()) registry->tls_identities_refused.Add();
  const std::string identity = tls::ShownIdentities(presented);
  logger_.Warn("client identity not allowed", log::String("identity", identity));
  return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, fmt::format("client identity {} is not allowed", identity));
}

}  // namespace qnh::service
