// Fuzz target: the gRPC health probe's reading of what a server sends.
//
// The input is every byte the server sends on the connection, from its
// HTTP/2 settings to the last trailer, after which it closes its side. The
// call's session takes them in reads of at most 16 KiB, as the connection
// does, until it is ready and its call has ended or it fails, and sees the
// close when it still waits for bytes. Whatever the bytes, a connection that
// never became ready fails with the `protocol` class, and one that did ends
// the call in a status with a gRPC code. A failure the probe names itself
// (a `protocol` one) has a message; a status the server sent carries the
// server's grpc-message, which may be absent.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "probes/grpc_health_call.h"

namespace {

using qnh::healthzcheck::FailureReason;
using qnh::healthzcheck::GrpcCode;
using qnh::healthzcheck::HealthCallSession;
using qnh::healthzcheck::ReasonOf;
using namespace std::chrono_literals;

constexpr size_t kReadBytes = 16384;

// Hands `sent` to the session read by read; the error it ended in, if any.
qnh::Error Feed(HealthCallSession& session, std::string_view sent) {
  for (size_t at = 0; !session.ready() || !session.call_ended(); at += kReadBytes) {
    if (at >= sent.size()) return session.ServerClosed();
    qnh::Result<std::string> owed = session.Receive(sent.substr(at, kReadBytes));
    if (!owed.ok()) return owed.error();
  }
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qnh::Result<HealthCallSession> started = HealthCallSession::Start("localhost", 2s);
  FUZZ_CHECK(started.ok());
  HealthCallSession& session = started.value();
  FUZZ_CHECK(session.FirstBytes().ok());

  const qnh::Error err = Feed(session, std::string_view(reinterpret_cast<const char*>(data), size));
  if (err && !session.ready()) {
    FUZZ_CHECK(ReasonOf(err) == FailureReason::kProtocol && !err.text().empty());
    return 0;
  }
  const HealthCallSession::Answer answer = err ? HealthCallSession::BrokenOff(err) : session.answer();
  const int code = static_cast<int>(answer.status.code);
  FUZZ_CHECK(code >= static_cast<int>(GrpcCode::kOK) && code <= static_cast<int>(GrpcCode::kUnauthenticated));
  FUZZ_CHECK(answer.status.ok() || !answer.status.message.empty() || answer.failure != FailureReason::kProtocol);
  return 0;
}
