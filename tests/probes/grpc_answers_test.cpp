// The gRPC health probe reads the server's answer itself, so every answer a
// server may give must end in the right status: failures sent as trailers
// alone, a status sent in the headers before the message, no trailers at
// all, HTTP errors without a gRPC status, resets, a connection that ends
// mid-call, and messages that are missing, compressed, undecodable or too
// large. A raw HTTP/2 server (nghttp2) gives each answer as scripted; a
// status the server sent counts as a grpc_status failure, anything else as
// a protocol one.
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "log/logger.h"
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
  struct Connection {
    RawHTTP2Server* server;
    int fd;
    nghttp2_session* session = nullptr;
    int32_t call = 0;  // the stream whose request is complete
    bool answered = false;
    size_t body_sent = 0;
  };

  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      static_cast<Connection*>(user)->call = frame->hd.stream_id;
    }
    return 0;
  }

  static ssize_t ReadBody(nghttp2_session* session, int32_t stream, uint8_t* buffer, size_t length,
                          uint32_t* flags, nghttp2_data_source*, void* user) {
    auto* c = static_cast<Connection*>(user);
    const std::string& body = c->server->answer_.body;
    const size_t n = std::min(length, body.size() - c->body_sent);
    std::memcpy(buffer, body.data() + c->body_sent, n);
    c->body_sent += n;
    if (c->body_sent == body.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      const Fields& trailers = c->server->answer_.trailers;
      if (!trailers.empty()) {
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        std::vector<nghttp2_nv> nvs = Pairs(trailers);
        nghttp2_submit_trailer(session, stream, nvs.data(), nvs.size());
      }
    }
    return static_cast<ssize_t>(n);
  }

  // False once the connection is to end.
  bool Respond(Connection& c) {
    c.answered = true;
    if (answer_.close) return false;
    if (answer_.reset != 0) {
      nghttp2_submit_rst_stream(c.session, NGHTTP2_FLAG_NONE, c.call, answer_.reset);
      return true;
    }
    std::vector<nghttp2_nv> headers = Pairs(answer_.headers);
    nghttp2_data_provider body{};
    body.read_callback = &ReadBody;
    const bool headers_only = answer_.body.empty() && answer_.trailers.empty();
    nghttp2_submit_response(c.session, c.call, headers.data(), headers.size(), headers_only ? nullptr : &body);
    return true;
  }

  void ServeConnection(int fd) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &OnFrame);
    Connection c{this, fd};
    nghttp2_session_server_new(&c.session, callbacks, &c);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_submit_settings(c.session, NGHTTP2_FLAG_NONE, nullptr, 0);
    bool open = true;
    while (open && !stop_) {
      if (c.call != 0 && !c.answered) open = Respond(c);
      const uint8_t* data = nullptr;
      for (ssize_t n; open && (n = nghttp2_session_mem_send(c.session, &data)) > 0;) {
        open = ::send(fd, data, static_cast<size_t>(n), MSG_NOSIGNAL) == n;
      }
      pollfd watched{fd, POLLIN, 0};
      if (!open || ::poll(&watched, 1, 20) <= 0) continue;
      uint8_t buffer[16384];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      open = n > 0 && nghttp2_session_mem_recv(c.session, buffer, static_cast<size_t>(n)) >= 0;
    }
    nghttp2_session_del(c.session);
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
  RawHTTP2Server server(GetParam().answer);

  const Error err = CheckGrpcHealth(log::Logger(), {.dial_deadline = 5s, .call_deadline = 10s},
                                    QuorNodeAdmTarget(server.address()));

  EXPECT_EQ(err.text(), fmt::format("failed to healthcheck quor-node-adm: rpc error: code = {} desc = {}",
                                    GetParam().code, GetParam().desc));
  EXPECT_EQ(FailureReasonName(ReasonOf(err)), FailureReasonName(GetParam().reason));
}

INSTANTIATE_TEST_SUITE_P(Answers, GRPCAnswerTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qnh::healthzcheck
