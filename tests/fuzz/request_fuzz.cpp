// Fuzz target: the decoding of GetHealthReport request bodies.
//
// The first byte picks the size of the slices the body arrives in (gRPC
// hands a body over in slices of its own choosing; 0 means one slice), the
// rest is the body. Whatever the bytes and the slicing, the decoding agrees
// with a plain parse of the whole body: a body that parses decodes to the
// same message, and one that does not fails with INTERNAL and the standard
// text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

#include "fuzz/fuzz_check.h"
#include "pkg/quornodehealth/quor_node_health.pb.h"
#include "protocol/binding.h"

namespace {

grpc::ByteBuffer InSlices(std::string_view body, size_t slice_size) {
  std::vector<grpc::Slice> slices;
  if (slice_size == 0) slice_size = body.size();
  for (size_t at = 0; at < body.size(); at += slice_size) {
    const std::string_view piece = body.substr(at, slice_size);
    slices.emplace_back(piece.data(), piece.size());
  }
  return grpc::ByteBuffer(slices.data(), slices.size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Invalid UTF-8 in a text field is reported by the failed parse alone.
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const grpc::ByteBuffer buffer = InSlices(body, data[0]);

  quornodehealth::GetReportTask decoded;
  const grpc::Status status = qnh::protocol::DecodeRequest(buffer, decoded);
  quornodehealth::GetReportTask parsed;
  const bool parses = parsed.ParseFromArray(body.data(), static_cast<int>(body.size()));

  FUZZ_CHECK(status.ok() == parses);
  if (parses) {
    FUZZ_CHECK(google::protobuf::util::MessageDifferencer::Equals(decoded, parsed));
  } else {
    FUZZ_CHECK(status.error_code() == grpc::StatusCode::INTERNAL);
    FUZZ_CHECK(status.error_message().starts_with("grpc: error unmarshalling request: "));
  }
  return 0;
}
