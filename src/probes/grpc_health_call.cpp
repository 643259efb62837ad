#include "probes/grpc_health_call.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "grpc/health/v1/health.pb.h"

namespace qnh::healthzcheck {

namespace {

constexpr std::string_view kCheckPath = "/grpc.health.v1.Health/Check";
// gRPC's default limit for a received message.
constexpr size_t kMaxMessageBytes = 4 * 1024 * 1024;
// The most header bytes (as HTTP/2 counts them) the answer may carry.
constexpr uint32_t kMaxHeaderListBytes = 16 * 1024;
// An uncompressed message of length zero: the empty HealthCheckRequest.
constexpr char kEmptyRequest[5] = {0, 0, 0, 0, 0};

// The answer to the call as it arrives.
struct Stream {
  int32_t id = -1;
  bool closed = false;
  uint32_t reset_code = 0;
  int http_status = 0;
  std::optional<int> grpc_status;
  std::string grpc_message;
  std::string content_type;
  std::string body;
  size_t header_bytes = 0;
  std::optional<GrpcStatus> refused;  // the answer broke a limit; the stream was reset
};

int ParseInt(std::string_view text, int otherwise) {
  int value = 0;
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
  return err == std::errc() && end == text.data() + text.size() ? value : otherwise;
}

// grpc-message is percent-encoded.
std::string PercentDecoded(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned value = 0;
    if (text[i] == '%' && i + 2 < text.size() &&
        std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16).ptr == text.data() + i + 3) {
      decoded.push_back(static_cast<char>(value));
      i += 2;
    } else {
      decoded.push_back(text[i]);
    }
  }
  return decoded;
}

}  // namespace

struct HealthCallSession::State {
  nghttp2_session* session = nullptr;
  std::string authority;
  // Header values go out without a copy, whenever nghttp2 serialises the
  // call: they live with the session.
  std::string grpc_timeout;
  bool settings_received = false;
  Stream stream;
  std::string_view request_body;

  ~State() { nghttp2_session_del(session); }
};

namespace {

using State = HealthCallSession::State;

int OnFrameReceived(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
    static_cast<State*>(user)->settings_received = true;
  }
  return 0;
}

// The call's status counts only from the header block that ends the stream:
// the trailers, or the headers of a trailers-only answer. A grpc-status in
// headers that a message follows says nothing about how the call ended.
bool EndsStream(const nghttp2_frame& frame) { return (frame.hd.flags & NGHTTP2_FLAG_END_STREAM) != 0; }

int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t name_length,
             const uint8_t* value, size_t value_length, uint8_t, void* user) {
  Stream& stream = static_cast<State*>(user)->stream;
  if (frame->hd.stream_id != stream.id) return 0;
  stream.header_bytes += name_length + value_length + 32;
  if (stream.header_bytes > kMaxHeaderListBytes) {
    stream.refused = GrpcStatus{GrpcCode::kResourceExhausted,
                                fmt::format("header list larger than max ({} bytes)", kMaxHeaderListBytes)};
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  const std::string_view key(reinterpret_cast<const char*>(name), name_length);
  const std::string_view text(reinterpret_cast<const char*>(value), value_length);
  if (key == ":status") {
    stream.http_status = ParseInt(text, 0);
  } else if (key == "grpc-status" && EndsStream(*frame)) {
    stream.grpc_status = ParseInt(text, static_cast<int>(GrpcCode::kUnknown));
  } else if (key == "grpc-message" && EndsStream(*frame)) {
    stream.grpc_message = PercentDecoded(text);
  } else if (key == "content-type") {
    stream.content_type = text;
  }
  return 0;
}

int OnData(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data, size_t length,
           void* user) {
  Stream& stream = static_cast<State*>(user)->stream;
  if (stream_id != stream.id || stream.refused) return 0;
  if (stream.body.size() + length > sizeof kEmptyRequest + kMaxMessageBytes) {
    stream.refused = GrpcStatus{GrpcCode::kResourceExhausted,
                                fmt::format("received message larger than max ({} bytes)", kMaxMessageBytes)};
    // The call ends here: the stream closes once the reset has gone out.
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_CANCEL);
    return 0;
  }
  stream.body.append(reinterpret_cast<const char*>(data), length);
  return 0;
}

int OnStreamClosed(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user) {
  Stream& stream = static_cast<State*>(user)->stream;
  if (stream_id == stream.id) {
    stream.closed = true;
    stream.reset_code = error_code;
  }
  return 0;
}

ssize_t ReadRequestBody(nghttp2_session*, int32_t, uint8_t* buffer, size_t length, uint32_t* flags,
                        nghttp2_data_source*, void* user) {
  std::string_view& body = static_cast<State*>(user)->request_body;
  const size_t n = std::min(length, body.size());
  std::memcpy(buffer, body.data(), n);
  body.remove_prefix(n);
  if (body.empty()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

// The callbacks are a table of functions, the same for every session.
const nghttp2_session_callbacks* Callbacks() {
  static const nghttp2_session_callbacks* const callbacks = [] {
    nghttp2_session_callbacks* made = nullptr;
    if (nghttp2_session_callbacks_new(&made) != 0) return made;
    nghttp2_session_callbacks_set_on_frame_recv_callback(made, &OnFrameReceived);
    nghttp2_session_callbacks_set_on_header_callback(made, &OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(made, &OnData);
    nghttp2_session_callbacks_set_on_stream_close_callback(made, &OnStreamClosed);
    return made;
  }();
  return callbacks;
}

// What the session has queued: preface, settings, acknowledgements, the request.
Result<std::string> Queued(nghttp2_session* session) {
  std::string pending;
  for (;;) {
    const uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session, &data);
    if (n < 0) return Error::New(fmt::format("http2: {}", nghttp2_strerror(static_cast<int>(n))));
    if (n == 0) return pending;
    pending.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
}

// The server's bytes were not HTTP/2 as it must speak it, or the connection broke.
Error Broke(const Error& err) { return WithReason(err, FailureReason::kProtocol); }

nghttp2_nv Header(std::string_view name, std::string_view value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE};
}

// The grpc-timeout header: at most eight digits and a unit.
std::string GrpcTimeout(SteadyClock::duration left) {
  const int64_t millis = std::max<int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(left).count());
  if (millis < 100'000'000) return fmt::format("{}m", millis);
  const int64_t seconds = (millis + 999) / 1000;
  if (seconds < 100'000'000) return fmt::format("{}S", seconds);
  return fmt::format("{}H", std::min<int64_t>((seconds + 3599) / 3600, 99'999'999));
}

// Queues the Check call, to go out with the connection's first bytes; a
// failure to queue it shows in the stream's id and is the call's answer.
void SubmitCheck(State& state, SteadyClock::duration timeout) {
  state.grpc_timeout = GrpcTimeout(timeout);
  const nghttp2_nv headers[] = {
      Header(":method", "POST"),     Header(":scheme", "http"),
      Header(":path", kCheckPath),   Header(":authority", state.authority),
      Header("content-type", "application/grpc"), Header("te", "trailers"),
      Header("grpc-timeout", state.grpc_timeout),
  };
  state.request_body = std::string_view(kEmptyRequest, sizeof kEmptyRequest);
  nghttp2_data_provider body{};
  body.read_callback = &ReadRequestBody;
  state.stream.id = nghttp2_submit_request(state.session, nullptr, headers, std::size(headers), &body, nullptr);
}

GrpcCode FromHTTPStatus(int status) {
  switch (status) {
    case 400: return GrpcCode::kInternal;
    case 401: return GrpcCode::kUnauthenticated;
    case 403: return GrpcCode::kPermissionDenied;
    case 404: return GrpcCode::kUnimplemented;
    case 429:
    case 502:
    case 503:
    case 504: return GrpcCode::kUnavailable;
    default: return GrpcCode::kUnknown;
  }
}

GrpcCode FromResetCode(uint32_t code) {
  switch (code) {
    case NGHTTP2_REFUSED_STREAM: return GrpcCode::kUnavailable;
    case NGHTTP2_CANCEL: return GrpcCode::kCancelled;
    case NGHTTP2_ENHANCE_YOUR_CALM: return GrpcCode::kResourceExhausted;
    case NGHTTP2_INADEQUATE_SECURITY: return GrpcCode::kPermissionDenied;
    default: return GrpcCode::kInternal;
  }
}

GrpcCode FromNumber(int number) {
  return number >= 0 && number <= static_cast<int>(GrpcCode::kUnauthenticated) ? static_cast<GrpcCode>(number)
                                                                                 : GrpcCode::kUnknown;
}

// The one message of an OK answer: the serving status it carries.
HealthCallSession::Answer DecodeAnswer(const std::string& body) {
  auto failed = [](std::string message) {
    return HealthCallSession::Answer{{GrpcCode::kInternal, std::move(message)}, 0};
  };
  if (body.empty()) return failed("No message returned for unary request");
  if (body.size() < sizeof kEmptyRequest) return failed("truncated message");
  if (body[0] != 0) return failed("compressed message without a grpc-encoding");
  const uint32_t length = (uint32_t{static_cast<uint8_t>(body[1])} << 24) |
                          (uint32_t{static_cast<uint8_t>(body[2])} << 16) |
                          (uint32_t{static_cast<uint8_t>(body[3])} << 8) | uint32_t{static_cast<uint8_t>(body[4])};
  if (body.size() != sizeof kEmptyRequest + length) return failed("expected exactly one response message");
  grpc::health::v1::HealthCheckResponse response;
  if (!response.ParseFromArray(body.data() + sizeof kEmptyRequest, static_cast<int>(length))) {
    return failed("failed to parse the response message");
  }
  return {{}, static_cast<int>(response.status())};
}

// What the call came to once the server has closed its stream. Every
// failure but a status the server sent is a malformed answer: the Answer's
// `protocol` class.
HealthCallSession::Answer Outcome(const Stream& stream) {
  if (stream.refused) return {*stream.refused, 0};
  if (stream.grpc_status) {
    const GrpcCode code = FromNumber(*stream.grpc_status);
    // The server ends the call at the deadline the Check sent (grpc-timeout): the component took too long.
    const FailureReason reason = code == GrpcCode::kDeadlineExceeded ? FailureReason::kTimeout
                                                                     : FailureReason::kGRPCStatus;
    if (code != GrpcCode::kOK) return {{code, stream.grpc_message}, 0, reason};
    return DecodeAnswer(stream.body);
  }
  if (stream.reset_code != NGHTTP2_NO_ERROR) {
    return {{FromResetCode(stream.reset_code),
             fmt::format("stream terminated by RST_STREAM with error code: {}", stream.reset_code)},
            0};
  }
  if (stream.http_status != 200) {
    return {{FromHTTPStatus(stream.http_status),
             fmt::format("unexpected HTTP status code received from server: {}", stream.http_status)},
            0};
  }
  if (stream.content_type.rfind("application/grpc", 0) != 0) {
    return {{GrpcCode::kUnknown, fmt::format("unexpected content-type \"{}\"", stream.content_type)}, 0};
  }
  return {{GrpcCode::kInternal, "server closed the stream without sending trailers"}, 0};
}


}  // namespace

std::string_view GrpcCodeName(GrpcCode code) {
  static constexpr std::string_view kNames[] = {
      "OK",         "Canceled",          "Unknown",   "InvalidArgument",    "DeadlineExceeded", "NotFound",
      "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted",
      "OutOfRange", "Unimplemented",     "Internal",  "Unavailable",        "DataLoss",         "Unauthenticated"};
  const auto index = static_cast<size_t>(code);
  return index < std::size(kNames) ? kNames[index] : "Unknown";
}

Error HealthCallSession::Answer::error() const {
  return WithReason(
      Error::New(fmt::format("rpc error: code = {} desc = {}", GrpcCodeName(status.code), status.message)), failure);
}

HealthCallSession::HealthCallSession(std::unique_ptr<State> state) : state_(std::move(state)) {}
HealthCallSession::HealthCallSession(HealthCallSession&&) noexcept = default;
HealthCallSession& HealthCallSession::operator=(HealthCallSession&&) noexcept = default;
HealthCallSession::~HealthCallSession() = default;

Result<HealthCallSession> HealthCallSession::Start(std::string_view authority, SteadyClock::duration call_timeout) {
  auto state = std::make_unique<State>();
  state->authority = authority;
  if (nghttp2_session_client_new(&state->session, Callbacks(), state.get()) != 0) {
    return Error::WithCause("http2: cannot create a session", kErrOwnResources);
  }
  const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                             {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderListBytes}};
  nghttp2_submit_settings(state->session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  SubmitCheck(*state, call_timeout);
  return HealthCallSession(std::move(state));
}

Result<std::string> HealthCallSession::FirstBytes() {
  Result<std::string> first = Queued(state_->session);
  if (!first.ok()) first = WithReason(first.error(), FailureReason::kRequest);
  return first;
}

Result<std::string> HealthCallSession::Receive(std::string_view bytes) {
  State& state = *state_;
  const bool was_ready = state.settings_received;
  const ssize_t used =
      nghttp2_session_mem_recv(state.session, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  if (used < 0) return Broke(Error::New(fmt::format("http2: {}", nghttp2_strerror(static_cast<int>(used)))));
  if (nghttp2_session_want_read(state.session) == 0 && !state.stream.closed) {
    return Broke(Error::New("http2: connection ended by the server"));
  }
  // Once the stream has closed, what the session owes can wait for the
  // connection's next call, if it has one.
  if (!was_ready || call_ended()) return std::string();
  Result<std::string> owed = Queued(state.session);  // may close the stream: a reset the session sent
  if (!owed.ok()) owed = Broke(owed.error());
  return owed;
}

Error HealthCallSession::ServerClosed() const { return Broke(Error::New("connection closed by the server")); }

bool HealthCallSession::ready() const { return state_->settings_received; }

bool HealthCallSession::call_ended() const { return state_->stream.id < 0 || state_->stream.closed; }

HealthCallSession::Answer HealthCallSession::answer() const {
  const Stream& stream = state_->stream;
  if (stream.id < 0) {
    return {{GrpcCode::kInternal, fmt::format("http2: {}", nghttp2_strerror(stream.id))}, 0, FailureReason::kRequest};
  }
  return Outcome(stream);
}

HealthCallSession::Answer HealthCallSession::BrokenOff(const Error& err) {
  if (err.Is(kErrIOTimeout)) return {{GrpcCode::kDeadlineExceeded, "Deadline Exceeded"}, 0, FailureReason::kTimeout};
  return {{GrpcCode::kUnavailable, err.text()}, 0, ReasonOf(err)};
}

}  // namespace qnh::healthzcheck
