#include "service/client_identity.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/escape.h"
#include "metrics/registry.h"

namespace qnh::service {
namespace {

constexpr std::string_view kHealthMethods = "/grpc.health.v1.Health/";

// Names shown of a refused identity, and the room each may take in a record.
constexpr size_t kShownNames = 3;
constexpr size_t kNameRoom = 100;

// The bytes the text at `bytes` takes in a JSON record: a character as it
// is, a quote, backslash or line end as two, any other control byte or a
// byte that is not valid UTF-8 as six (\u001b).
size_t RecordBytes(const unsigned char* bytes, size_t available, size_t* length) {
  const unsigned char byte = bytes[0];
  *length = 1;
  if (byte == '"' || byte == '\\' || byte == '\n' || byte == '\r' || byte == '\t') return 2;
  if (byte < 0x20 || byte == 0x7f) return 6;
  if (byte < 0x80) return 1;
  *length = Utf8SequenceLength(bytes, available);
  if (*length == 0) {
    *length = 1;
    return 6;
  }
  return *length;
}

// `name` cut at a character's end so that it takes at most kNameRoom bytes
// in a record, "..." marking the cut.
std::string Shortened(std::string_view name) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(name.data());
  size_t used = 0, kept = 0;
  while (kept < name.size()) {
    size_t length = 0;
    const size_t room = RecordBytes(bytes + kept, name.size() - kept, &length);
    if (used + room > kNameRoom) return std::string(name.substr(0, kept)) + "...";
    used += room;
    kept += length;
  }
  return std::string(name);
}

std::vector<std::string> Values(const grpc::AuthContext& context, const char* property) {
  std::vector<std::string> values;
  for (const grpc::string_ref& value : context.FindPropertyValues(property)) {
    values.emplace_back(value.data(), value.size());
  }
  return values;
}

bool IsHealthCall(const grpc::AuthMetadataProcessor::InputMetadata& metadata) {
  auto path = metadata.find(":path");
  return path != metadata.end() && std::string_view(path->second.data(), path->second.size()).starts_with(kHealthMethods);
}

}  // namespace

std::vector<std::string> PresentedIdentities(const grpc::AuthContext& context) {
  if (context.FindPropertyValues("x509_subject_alternative_name").empty()) {
    return Values(context, "x509_common_name");
  }
  std::vector<std::string> names = Values(context, "peer_dns");
  for (std::string& uri : Values(context, "peer_uri")) names.push_back(std::move(uri));
  return names;
}

std::string ShownIdentities(const std::vector<std::string>& names) {
  if (names.empty()) return "none";
  std::vector<std::string> shown;
  for (size_t i = 0; i < names.size() && i < kShownNames; ++i) shown.push_back(Shortened(names[i]));
  std::string text = fmt::format("{}", fmt::join(shown, ", "));
  if (names.size() > kShownNames) text += fmt::format(" and {} more", names.size() - kShownNames);
  return text;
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
  if (allowed_.empty() || IsHealthCall(auth_metadata)) return grpc::Status::OK;
  const std::vector<std::string> presented = PresentedIdentities(*context);
  for (const std::string& name : presented) {
    if (std::find(allowed_.begin(), allowed_.end(), name) != allowed_.end()) return grpc::Status::OK;
  }
  refused_.fetch_add(1, std::memory_order_relaxed);
  if (metrics::Registry* registry = metrics::Active()) registry->tls_identities_refused.Add();
  const std::string identity = ShownIdentities(presented);
  logger_.Warn("client identity not allowed", log::String("identity", identity));
  return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, fmt::format("client identity {} is not allowed", identity));
}

}  // namespace qnh::service
