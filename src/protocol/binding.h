// How the node health service meets the gRPC server, beyond the generated code.
//
// The server decodes GetHealthReport requests itself, so that a body that
// does not decode gets the standard answer, INTERNAL "grpc: error
// unmarshalling request: <reason>", and never reaches the service object.
// Calls to methods or services the server does not offer get UNIMPLEMENTED
// with a text that names them.
#pragma once

#include <string_view>
#include <vector>

#include <google/protobuf/message.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

namespace qnh::protocol {

inline constexpr std::string_view kNodeHealthService = "quornodehealth.QuorNodeHealth";
inline constexpr std::string_view kGetHealthReportMethod = "/quornodehealth.QuorNodeHealth/GetHealthReport";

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
