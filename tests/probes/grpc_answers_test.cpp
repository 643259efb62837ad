// The gRPC health probe reads the server's answer itself, so every answer a
// server may give must end in the right status: failures sent as trailers
// alone, a status sent in the headers before the message, no trailers at
// all, HTTP errors without a gRPC status, resets, a connection that ends
// mid-call, and messages that are missing, compressed, undecodable or too
// large. A raw HTTP/2 server (nghttp2) gives each answer as scripted; a
// status the server sent counts as a grpc_status failure, anything else as
// a protocol one.
//
// The call's session meets every answer on bytes, in this process; a few
// answers also go through a loopback connection and the whole probe, to show
// that the connection around the session carries them: a close, a reset, and
// an answer larger than the flow-control window, which moves only while what
// the session owes the server goes out after each read. What the session
// sends, and when, is checked on its bytes too.
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "log/logger.h"
#include "probes/grpc_health_call.h"
#include "probes/grpc_probe.h"
#include "support/loopback_port.h"

namespace qnh::healthzcheck {
namespace {

using namespace std::chrono_literals;

using Fields = std::vector<std::pair<std::string, std::string>>;

// What the server does with the one call it gets.
struct Script {
  Fields headers{};
  std::string body{};  // sent as DATA when not empty
  Fields trailers{};   // sent after the body when not empty; otherwise the headers end the stream
  uint32_t reset = 0;  // instead of answering, reset the stream with this code
  bool close = false;  // instead of answering, close the connection
};

const Fields kGrpcHeaders = {{":status", "200"}, {"content-type", "application/grpc"}};

std::string Framed(const std::string& message, bool compressed = false) {
  std::string framed(1, compressed ? '\1' : '\0');
  for (int shift = 24; shift >= 0; shift -= 8) framed.push_back(static_cast<char>(message.size() >> shift));
  return framed + message;
}

std::vector<nghttp2_nv> Pairs(const Fields& fields) {
  std::vector<nghttp2_nv> nvs;
  for (const auto& [name, value] : fields) {
    nvs.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                   NGHTTP2_NV_FLAG_NONE});
  }
  return nvs;
}

// The server's side of one connection, on bytes: its settings first, then,
// once the call has arrived whole, the answer `script` gives. It closes once
// the client's bytes are not HTTP/2, or when the script says so.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(Script script) : script_(std::move(script)) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &OnFrame);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &OnHeader);
    nghttp2_session_server_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~ScriptedPeer() { nghttp2_session_del(session_); }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  // Takes the client's bytes.
  void Receive(std::string_view bytes) {
    if (closed_) return;
    closed_ = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) < 0;
    if (!closed_ && call_ != 0 && !answered_) Respond();
  }

  // What the server sends now; nothing once it has closed.
  std::string Send() {
    std::string sent;
    const uint8_t* data = nullptr;
    for (ssize_t n; !closed_ && (n = nghttp2_session_mem_send(session_, &data)) > 0;) {
      sent.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    return sent;
  }

  bool closed() const { return closed_; }
  // The call's request headers, as they arrived.
  const Fields& request() const { return request_; }

 private:
  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      static_cast<ScriptedPeer*>(user)->call_ = frame->hd.stream_id;
    }
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame*, const uint8_t* name, size_t name_length,
                      const uint8_t* value, size_t value_length, uint8_t, void* user) {
    static_cast<ScriptedPeer*>(user)->request_.emplace_back(
        std::string(reinterpret_cast<const char*>(name), name_length),
        std::string(reinterpret_cast<const char*>(value), value_length));
    return 0;
  }

  static ssize_t ReadBody(nghttp2_session* session, int32_t stream, uint8_t* buffer, size_t length,
                          uint32_t* flags, nghttp2_data_source*, void* user) {
    auto* peer = static_cast<ScriptedPeer*>(user);
    const std::string& body = peer->script_.body;
    const size_t n = std::min(length, body.size() - peer->body_sent_);
    std::memcpy(buffer, body.data() + peer->body_sent_, n);
    peer->body_sent_ += n;
    if (peer->body_sent_ == body.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      const Fields& trailers = peer->script_.trailers;
      if (!trailers.empty()) {
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        std::vector<nghttp2_nv> nvs = Pairs(trailers);
        nghttp2_submit_trailer(session, stream, nvs.data(), nvs.size());
      }
    }
    return static_cast<ssize_t>(n);
  }

  void Respond() {
    answered_ = true;
    if (script_.close) {
      closed_ = true;
    } else if (script_.reset != 0) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, call_, script_.reset);
    } else {
      std::vector<nghttp2_nv> headers = Pairs(script_.headers);
      nghttp2_data_provider body{};
      body.read_callback = &ReadBody;
      const bool headers_only = script_.body.empty() && script_.trailers.empty();
      nghttp2_submit_response(session_, call_, headers.data(), headers.size(), headers_only ? nullptr : &body);
    }
  }

  const Script script_;
  nghttp2_session* session_ = nullptr;
  int32_t call_ = 0;  // the stream whose request is complete
  bool answered_ = false;
  bool closed_ = false;
  size_t body_sent_ = 0;
  Fields request_;
};

// The most a read of the connection takes at once.
constexpr size_t kReadBytes = 16384;

// One Check between a fresh session and `peer`, on bytes, as the connection
// runs it: the session's first bytes to the server, then the server's bytes
// to the session in reads of at most kReadBytes, each followed by what the
// session owes, until the call has ended. A server with nothing more to say
// ends the call as the connection's close or its deadline would.
HealthCallSession::Answer CallOnBytes(ScriptedPeer& peer) {
  Result<HealthCallSession> started = HealthCallSession::Start("127.0.0.1:63202", 10s);
  if (!started.ok()) {
    ADD_FAILURE() << started.error().text();
    return {};
  }
  HealthCallSession& session = started.value();
  const std::string first = session.FirstBytes().value();
  std::string sent = peer.Send();  // the server's settings go out as it accepts
  peer.Receive(first);
  auto broken_off = [&session](const Error& err) {
    EXPECT_TRUE(session.ready()) << "the connection would not open: " << err.text();
    return HealthCallSession::BrokenOff(err);
  };
  for (; !session.ready() || !session.call_ended(); sent.clear()) {
    sent += peer.Send();
    if (sent.empty()) return broken_off(peer.closed() ? session.ServerClosed() : Error::Wrap("read", kErrIOTimeout));
    for (size_t at = 0; at < sent.size() && !(session.ready() && session.call_ended()); at += kReadBytes) {
      Result<std::string> owed = session.Receive(std::string_view(sent).substr(at, kReadBytes));
      if (!owed.ok()) return broken_off(owed.error());
      peer.Receive(owed.value());
    }
  }
  return session.answer();
}

// Serves one connection at a time on 127.0.0.1, answering each call with `answer`.
class RawHTTP2Server {
 public:
  explicit RawHTTP2Server(Script answer) : answer_(std::move(answer)) {
    ::listen(listener_.fd(), 4);
    thread_ = std::thread([this] { Serve(); });
  }
  ~RawHTTP2Server() {
    stop_ = true;
    thread_.join();
  }
  std::string address() const { return listener_.address(); }

 private:
  void ServeConnection(int fd) {
    ScriptedPeer peer(answer_);
    bool open = true;
    while (open && !stop_) {
      const std::string sent = peer.Send();
      open = !peer.closed() && ::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(sent.size());
      pollfd watched{fd, POLLIN, 0};
      if (!open || ::poll(&watched, 1, 20) <= 0) continue;
      char buffer[16384];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      open = n > 0;
      if (open) peer.Receive(std::string_view(buffer, static_cast<size_t>(n)));
    }
    ::close(fd);
  }

  void Serve() {
    while (!stop_) {
      pollfd watched{listener_.fd(), POLLIN, 0};
      if (::poll(&watched, 1, 20) > 0) ServeConnection(::accept(listener_.fd(), nullptr, nullptr));
    }
  }

  const Script answer_;
  const testing::LoopbackSocket listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Case {
  const char* name;
  Script answer;
  std::string code;
  std::string desc;
  // A status the server sent is a grpc_status failure; anything else a
  // malformed answer.
  FailureReason reason = FailureReason::kProtocol;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

Fields With(Fields fields, const Fields& more) {
  fields.insert(fields.end(), more.begin(), more.end());
  return fields;
}

const Case kCases[] = {
    {"TrailersOnlyFailure",
     {.headers = With(kGrpcHeaders, {{"grpc-status", "14"}, {"grpc-message", "shutting%20down%3A 100%25"}})},
     "Unavailable",
     "shutting down: 100%",
     FailureReason::kGRPCStatus},
    {"HTTPErrorWithoutGrpcStatus",
     {.headers = {{":status", "404"}, {"content-type", "text/plain"}}, .body = "no such path"},
     "Unimplemented",
     "unexpected HTTP status code received from server: 404"},
    {"NoMessage",
     {.headers = kGrpcHeaders, .trailers = {{"grpc-status", "0"}}},
     "Internal",
     "No message returned for unary request"},
    {"CompressedMessage",
     {.headers = kGrpcHeaders, .body = Framed("\x08\x01", true), .trailers = {{"grpc-status", "0"}}},
     "Internal",
     "compressed message without a grpc-encoding"},
    {"UndecodableMessage",
     {.headers = kGrpcHeaders, .body = Framed("\xff\xff"), .trailers = {{"grpc-status", "0"}}},
     "Internal",
     "failed to parse the response message"},
    {"OversizedMessage",
     {.headers = kGrpcHeaders, .body = Framed(std::string(5 << 20, '\0')), .trailers = {{"grpc-status", "0"}}},
     "ResourceExhausted",
     "received message larger than max (4194304 bytes)"},
    {"OversizedHeaders",
     {.headers = With(kGrpcHeaders, {{"x-padding", std::string(20000, 'x')}}), .trailers = {{"grpc-status", "0"}}},
     "ResourceExhausted",
     "header list larger than max (16384 bytes)"},
    {"StatusInHeadersBeforeTheMessage",
     {.headers = With(kGrpcHeaders, {{"grpc-status", "0"}}), .body = Framed("\x08\x01")},
     "Internal",
     "server closed the stream without sending trailers"},
    {"NoTrailers", {.headers = kGrpcHeaders, .body = Framed("\x08\x01")}, "Internal",
     "server closed the stream without sending trailers"},
    {"TrailersOverruleHeaders",
     {.headers = With(kGrpcHeaders, {{"grpc-status", "0"}}), .body = Framed("\x08\x01"),
      .trailers = {{"grpc-status", "14"}, {"grpc-message", "draining"}}},
     "Unavailable",
     "draining",
     FailureReason::kGRPCStatus},
    {"StreamReset", {.reset = NGHTTP2_REFUSED_STREAM}, "Unavailable",
     "stream terminated by RST_STREAM with error code: 7"},
    {"ConnectionClosed", {.close = true}, "Unavailable", "connection closed by the server"},
};

class GRPCAnswerTest : public ::testing::TestWithParam<Case> {};

TEST_P(GRPCAnswerTest, EndsInItsStatus) {
  ScriptedPeer peer(GetParam().answer);

  const Error err = CallOnBytes(peer).error();

  EXPECT_EQ(err.text(), fmt::format("rpc error: code = {} desc = {}", GetParam().code, GetParam().desc));
  EXPECT_EQ(FailureReasonName(ReasonOf(err)), FailureReasonName(GetParam().reason));
}

INSTANTIATE_TEST_SUITE_P(Answers, GRPCAnswerTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The answers that depend on the connection: the server's close and reset
// as the socket shows them, and a message whose window updates must go out.
std::vector<Case> OverLoopback() {
  std::vector<Case> chosen;
  for (const Case& c : kCases) {
    for (std::string_view name : {"OversizedMessage", "StreamReset", "ConnectionClosed"}) {
      if (c.name == name) chosen.push_back(c);
    }
  }
  return chosen;
}

class GRPCAnswerOverLoopbackTest : public ::testing::TestWithParam<Case> {};

TEST_P(GRPCAnswerOverLoopbackTest, EndsInItsStatus) {
  RawHTTP2Server server(GetParam().answer);

  const Error err = CheckGrpcHealth(log::Logger(), {.dial_deadline = 5s, .call_deadline = 10s},
                                    QuorNodeAdmTarget(server.address()));

  EXPECT_EQ(err.text(), fmt::format("failed to healthcheck quor-node-adm: rpc error: code = {} desc = {}",
                                    GetParam().code, GetParam().desc));
  EXPECT_EQ(FailureReasonName(ReasonOf(err)), FailureReasonName(GetParam().reason));
}

INSTANTIATE_TEST_SUITE_P(Answers, GRPCAnswerOverLoopbackTest, ::testing::ValuesIn(OverLoopback()),
                         [](const auto& info) { return std::string(info.param.name); });

// The Check as the server reads it. grpc-timeout takes at most eight digits
// (servers refuse longer values), so a longer timeout goes in a larger unit,
// rounded up; the value must still be there when nghttp2 writes the call
// out, after Start has returned.
TEST(HealthCallSessionTest, SendsTheCheckWithItsTimeout) {
  const struct {
    SteadyClock::duration timeout;
    std::string grpc_timeout;
  } kTimeouts[] = {
      {10s, "10000m"},
      {0s, "1m"},
      {1ns, "1m"},
      {99'999'999ms, "99999999m"},
      {100'000'000ms, "100000S"},
      {std::chrono::hours(24 * 365 * 200), "1752000H"},
  };
  for (const auto& [timeout, grpc_timeout] : kTimeouts) {
    SCOPED_TRACE(grpc_timeout);
    Result<HealthCallSession> session = HealthCallSession::Start("node-adm.example:63202", timeout);
    ASSERT_TRUE(session.ok()) << session.error().text();
    ScriptedPeer peer(Script{});

    peer.Receive(session.value().FirstBytes().value());

    EXPECT_EQ(peer.request(), (Fields{{":method", "POST"},
                                      {":scheme", "http"},
                                      {":path", "/grpc.health.v1.Health/Check"},
                                      {":authority", "node-adm.example:63202"},
                                      {"content-type", "application/grpc"},
                                      {"te", "trailers"},
                                      {"grpc-timeout", grpc_timeout}}));
  }
}

// HTTP/2 frames as a server sends them, written out.
const std::string kSettings("\0\0\0\x04\0\0\0\0\0", 9);
const std::string kSettingsAck("\0\0\0\x04\x01\0\0\0\0", 9);
std::string Ping(bool ack) { return std::string("\0\0\x08\x06", 4) + (ack ? '\1' : '\0') + std::string(4, '\0') + "8 bytes!"; }
// Headers that end the call's stream (1): ":status: 200" (static table entry
// 8) and "grpc-status: 14", a literal without indexing.
const std::string kTrailersOnly = std::string("\0\0\x11\x01\x05\0\0\0\x01\x88\0\x0bgrpc-status\x02" "14", 26);

// What the session owes the server goes out after a read that follows the
// one that brought the server's settings, while the call is open: a server
// that answers and closes at once must not find bytes of ours unread (its
// close would become a reset), and once the call has ended nothing more is
// sent for it.
TEST(HealthCallSessionTest, OwesTheServerBytesOnlyAfterTheReadThatBroughtItsSettings) {
  Result<HealthCallSession> session = HealthCallSession::Start("127.0.0.1:63202", 10s);
  ASSERT_TRUE(session.ok()) << session.error().text();
  ASSERT_TRUE(session.value().FirstBytes().ok());

  Result<std::string> owed = session.value().Receive(kSettings);
  ASSERT_TRUE(owed.ok()) << owed.error().text();
  EXPECT_TRUE(session.value().ready());
  EXPECT_EQ(owed.value(), "");

  owed = session.value().Receive(Ping(false));
  ASSERT_TRUE(owed.ok()) << owed.error().text();
  EXPECT_EQ(owed.value(), kSettingsAck + Ping(true));

  owed = session.value().Receive(kTrailersOnly + Ping(false));
  ASSERT_TRUE(owed.ok()) << owed.error().text();
  EXPECT_TRUE(session.value().call_ended());
  EXPECT_EQ(owed.value(), "");
  EXPECT_EQ(session.value().answer().error().text(), "rpc error: code = Unavailable desc = ");
}

}  // namespace
}  // namespace qnh::healthzcheck
