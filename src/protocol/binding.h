// How the node health service meets the gRPC server, beyond the generated code.
//
// The server decodes GetHealthReport requests itself, so that a body that
// does not decode gets the standard answer, INTERNAL "grpc: error
// unmarshalling request: <reason>", and never reaches the service object.
// Calls to methods or services the server does not offer get UNIMPLEMENTED
// with a text that names them. Calls that the gRPC protocol forbids but the
// gRPC library lets through are refused before they reach the service.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include <google/protobuf/message.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

namespace qnh::protocol {

inline constexpr std::string_view kNodeHealthService = "quornodehealth.QuorNodeHealth";

// The largest header block a call may carry, counted as HTTP/2 counts a
// header list (each field's name and value, plus 32): the bound gRPC
// servers usually advertise.
inline constexpr size_t kMaxHeaderBlockBytes = 8 << 10;

// Refuses, once the request message has arrived, a call that the gRPC
// library would otherwise hand to the service:
// - a header block above kMaxHeaderBlockBytes: RESOURCE_EXHAUSTED. The
//   library's own check counts frame by frame and, when it trips, closes
//   the whole connection with every other call on it;
// - a request marked compressed while the call names no encoding the server
//   decodes (none, "identity" or an unknown one): INTERNAL, as the gRPC
//   protocol says. The library would read the bytes as if they were plain.
// OK for every other call.
grpc::Status RefuseMalformedCall(grpc::ServerContextBase& context);

// Fills `message` from a request body; INTERNAL with the reason when it
// does not decode (malformed wire data, or text that is not UTF-8), and
// CANCELLED when the call has no body because its client gave up first.
grpc::Status DecodeRequest(const grpc::ByteBuffer& body, google::protobuf::Message& message);

// The wire form of a response.
grpc::Status EncodeResponse(const google::protobuf::Message& message, grpc::ByteBuffer& body);

// Answers every call the server has no handler for: UNIMPLEMENTED,
// "unknown method <m> for service <s>" for a service it offers, else
// "unknown service <s>".
class UnknownMethods final : public grpc::CallbackGenericService {
 public:
  explicit UnknownMethods(std::vector<std::string_view> offered_services);

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override;

 private:
  const std::vector<std::string_view> offered_services_;
};

}  // namespace qnh::protocol
