#include "protocol/binding.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>
#include <google/protobuf/unknown_field_set.h>
#include <grpcpp/support/proto_buffer_reader.h>
#include <grpcpp/support/proto_buffer_writer.h>
#include <grpcpp/impl/codegen/proto_utils.h>

// The flags of the last message a call received, as the gRPC library keeps
// them for its own tests; exported by the library, declared in none of its
// installed headers.
uint32_t grpc_call_test_only_get_message_flags(grpc_call* call);

namespace qnh::protocol {
namespace {

// The library's flag for a message still compressed when it reaches the
// application. Its decompression clears it, so a message that keeps it was
// marked compressed on the wire and never inflated.
constexpr uint32_t kStillCompressed = 0x80000000u;

// HTTP/2's count of a header list: name, value and 32 bytes per field.
size_t HeaderBlockBytes(const grpc::ServerContextBase& context) {
  constexpr size_t kFieldOverhead = 32;
  size_t bytes = context.ExperimentalGetAuthority().size() + kFieldOverhead;
  for (const auto& [name, value] : context.client_metadata()) bytes += name.size() + value.size() + kFieldOverhead;
  return bytes;
}

// Why a body failed to decode: the wire form itself, or a text field that
// is not valid UTF-8 inside well-formed wire data.
std::string DecodeFailure(const grpc::ByteBuffer& body) {
  grpc::ByteBuffer copy(body);
  grpc::ProtoBufferReader reader(&copy);
  google::protobuf::UnknownFieldSet fields;
  if (fields.ParseFromZeroCopyStream(&reader)) return "string field contains invalid UTF-8";
  return "cannot parse invalid wire-format data";
}

class Unimplemented final : public grpc::ServerGenericBidiReactor {
 public:
  explicit Unimplemented(std::string message) {
    Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, std::move(message)));
  }
  void OnDone() override { delete this; }
};

}  // namespace

grpc::Status RefuseMalformedCall(grpc::ServerContextBase& context) {
  if (HeaderBlockBytes(context) > kMaxHeaderBlockBytes) {
    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "received initial metadata size exceeds limit");
  }
  if ((grpc_call_test_only_get_message_flags(context.c_call()) & kStillCompressed) != 0) {
    return grpc::Status(grpc::StatusCode::INTERNAL, "grpc: compressed flag set with identity, empty or unknown encoding");
  }
  return grpc::Status::OK;
}

grpc::Status DecodeRequest(const grpc::ByteBuffer& body, google::protobuf::Message& message) {
  // gRPC hands over a call without a body when the client cancelled it
  // before its request was read; that is no request at all, not an empty one.
  if (!body.Valid()) return grpc::Status(grpc::StatusCode::CANCELLED, "the call ended before its request arrived");
  grpc::ByteBuffer copy(body);  // the reader consumes its buffer
  grpc::ProtoBufferReader reader(&copy);
  if (message.ParseFromZeroCopyStream(&reader)) return grpc::Status::OK;
  return grpc::Status(grpc::StatusCode::INTERNAL,
                      fmt::format("grpc: error unmarshalling request: {}", DecodeFailure(body)));
}

grpc::Status EncodeResponse(const google::protobuf::Message& message, grpc::ByteBuffer& body) {
  bool own_buffer = false;
  return grpc::GenericSerialize<grpc::ProtoBufferWriter, google::protobuf::Message>(message, &body, &own_buffer);
}

UnknownMethods::UnknownMethods(std::vector<std::string_view> offered_services)
    : offered_services_(std::move(offered_services)) {}

grpc::ServerGenericBidiReactor* UnknownMethods::CreateReactor(grpc::GenericCallbackServerContext* context) {
  // The path is "/<service>/<method>".
  std::string_view path = context->method();
  if (!path.empty() && path[0] == '/') path.remove_prefix(1);
  size_t slash = path.rfind('/');
  std::string_view service = path.substr(0, slash == std::string_view::npos ? path.size() : slash);
  std::string_view method = slash == std::string_view::npos ? "" : path.substr(slash + 1);
  bool offered = std::find(offered_services_.begin(), offered_services_.end(), service) != offered_services_.end();
  return new Unimplemented(offered ? fmt::format("unknown method {} for service {}", method, service)
                                   : fmt::format("unknown service {}", service));
}

}  // namespace qnh::protocol
