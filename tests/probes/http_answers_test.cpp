// The HTTP probes read the components' answers themselves, so a quirky but
// healthy answer must not turn into an unhealthy one: each answer below is
// sent byte for byte by a scripted loopback server, in the pieces given
// (with a pause between them, so each arrives in a read of its own), and
// must give the verdict libcurl, the probes' earlier client, gave it, and a
// failure the class that verdict calls for. Both
// ways of treating the body are covered: the kubelet's (never read) and a
// Cilium component's (read to its end).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "log/testing.h"
#include "probes/http_probes.h"
#include "support/loopback_port.h"

namespace qnh::healthzcheck {
namespace {

using namespace std::chrono_literals;

// Answers every connection on 127.0.0.1 with the same pieces, one send each,
// once the request head is in, then closes it. Keeps the requests it got.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {
    ::listen(listener_.fd(), 4);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
  }
  std::string address() const { return listener_.address(); }
  std::vector<std::string> Requests() const {
    const std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // Reads up to the end of the request head; false when the client went first.
  bool ReadRequest(int fd) {
    std::string request;
    while (request.find("\r\n\r\n") == std::string::npos && !stop_) {
      pollfd watched{fd, POLLIN, 0};
      if (::poll(&watched, 1, 20) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      request.append(buffer, static_cast<size_t>(n));
    }
    const std::lock_guard lock(mu_);
    requests_.push_back(request);
    return true;
  }

  void Answer(int fd) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    while (!stop_ && ReadRequest(fd)) {
      for (const std::string& piece : pieces_) {
        (void)::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
        std::this_thread::sleep_for(2ms);
      }
      break;
    }
    ::close(fd);
  }

  void Serve() {
    while (!stop_) {
      pollfd watched{listener_.fd(), POLLIN, 0};
      if (::poll(&watched, 1, 20) > 0) Answer(::accept(listener_.fd(), nullptr, nullptr));
    }
  }

  const std::vector<std::string> pieces_;
  const testing::LoopbackSocket listener_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One piece per byte of `answer`.
std::vector<std::string> Bytewise(const std::string& answer) {
  std::vector<std::string> pieces;
  for (char c : answer) pieces.emplace_back(1, c);
  return pieces;
}

// Header lines of about 1 KiB each, `kib` KiB in all.
std::string Headers(int kib) {
  std::string headers;
  for (int i = 0; i < kib; ++i) headers += fmt::format("X-Pad-{}: {}\r\n", i, std::string(1000, 'x'));
  return headers;
}

constexpr int kNoResponse = 0;

// The verdict of one probe call, one attempt of two seconds: 200 when
// healthy, the status recorded when another came, kNoResponse when the
// exchange failed without one. A failure's class must say the same: an
// answer with another status is an `http_status` failure, one refused as
// malformed a `protocol` one.
int Verdict(HTTPProbeTarget (*target)(const std::string& address), const std::string& address) {
  const HTTPProbeSettings settings{
      .attempts = 1, .http_timeout = 2s, .client = {.dial_timeout = 2s, .idle_conn_timeout = 2s}};
  const log::testing::CapturedLog captured;
  const Error err = ProbeHTTP(captured.logger(), settings, target(address));
  if (err.ok()) return 200;
  static const std::regex kStatus(R"("status_code":(\d+))");
  std::smatch status;
  const std::vector<std::string> lines = captured.Lines();
  const bool answered = !lines.empty() && std::regex_search(lines[0], status, kStatus);
  EXPECT_EQ(FailureReasonName(ReasonOf(err)), answered ? "http_status" : "protocol") << err.text();
  return answered ? std::stoi(status[1]) : kNoResponse;
}

struct Case {
  const char* name;
  std::vector<std::string> pieces;
  int verdict;  // libcurl's: a status, or kNoResponse
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const std::string kOK = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

const Case kCases[] = {
    {"Plain", {kOK}, 200},
    {"BareLineFeeds", {"HTTP/1.1 200 OK\nContent-Length: 2\n\nok"}, 200},
    {"MixedLineEnds", {"HTTP/1.1 200 OK\r\nContent-Length: 2\n\r\nok"}, 200},
    {"HTTP10ClosedBody", {"HTTP/1.0 200 OK\r\n\r\nok"}, 200},
    {"HTTP10Failure", {"HTTP/1.0 503 Service Unavailable\r\n\r\n"}, 503},
    {"NoReasonPhrase", {"HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n"}, 200},
    {"EmptyReasonPhrase", {"HTTP/1.1 200 \r\nContent-Length: 0\r\n\r\n"}, 200},
    {"ContinueBeforeFinal", {"HTTP/1.1 100 Continue\r\n\r\n", kOK}, 200},
    {"EarlyHintsWithHeadersBeforeFinal", {"HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" + kOK}, 200},
    {"InterimThenFailure", {"HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 500 E\r\nContent-Length: 0\r\n\r\n"}, 500},
    {"FoldedHeader", {"HTTP/1.1 200 OK\r\nX-Note: one\r\n two\r\n\tthree\r\nContent-Length: 2\r\n\r\nok"}, 200},
    {"OneBytePerRead", Bytewise(kOK), 200},
    {"StatusLineSplit", {"HTT", "P/1.1 2", "00 O", "K\r", "\nContent-Length: 2\r\n\r", "\nok"}, 200},
    {"UpperCaseHeaderNames", {"HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 2\r\nCONNECTION: CLOSE\r\n\r\nok"}, 200},
    {"LowerCaseHeaderNames", {"HTTP/1.1 200 OK\r\ncontent-length: 2\r\nconnection: close\r\n\r\nok"}, 200},
    {"ChunkedBody", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n"}, 200},
    {"BodyUntilClose", {"HTTP/1.1 200 OK\r\n\r\nok"}, 200},
    {"HeaderWithoutValue", {"HTTP/1.1 200 OK\r\nX-Empty:\r\nContent-Length: 0\r\n\r\n"}, 200},
    {"LargeHeaderLine", {"HTTP/1.1 200 OK\r\nX-Pad: " + std::string(60000, 'x') + "\r\nContent-Length: 0\r\n\r\n"}, 200},
    {"ManyHeadersUnderTheBound", {"HTTP/1.1 200 OK\r\n" + Headers(250) + "Content-Length: 0\r\n\r\n"}, 200},
    {"ConflictingContentLengths", {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok"}, 200},
    {"LowerCaseVersion", {"http/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}, 200},
    // libcurl took such a status line for a 200 whatever its status: it is read as it says.
    {"LowerCaseVersionFailure", {"http/1.1 503 Unavailable\r\nContent-Length: 0\r\n\r\n"}, 503},
    {"HTTP2StatusLine", {"HTTP/2 200\r\n\r\n"}, 200},
    {"Status600", {"HTTP/1.1 600 Odd\r\nContent-Length: 0\r\n\r\n"}, 600},
    // Refused answers: no status counts.
    {"NoStatusLine", {"ok\r\n"}, kNoResponse},
    {"NotHTTP", {"SSH-2.0-OpenSSH_9.2\r\n"}, kNoResponse},
    {"StatusNotANumber", {"HTTP/1.1 2x0 OK\r\n\r\n"}, kNoResponse},
    {"ClosedInStatusLine", {"HTTP/1.1 20"}, kNoResponse},
    {"ClosedInHeaders", {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n"}, kNoResponse},
    {"OnlyInterimThenClosed", {"HTTP/1.1 100 Continue\r\n\r\n"}, kNoResponse},
    {"EmptyAnswer", {}, kNoResponse},
    {"HeadersBeyondTheBound", {"HTTP/1.1 200 OK\r\n" + Headers(350) + "\r\n"}, kNoResponse},
    {"HeaderValueWithNul", {std::string("HTTP/1.1 200 OK\r\nX-A: a\0b\r\nContent-Length: 0\r\n\r\n", 48)}, kNoResponse},
    {"LeadingBlankInStatusLine", {" HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}, kNoResponse},
    {"HTTP12", {"HTTP/1.2 200 OK\r\nContent-Length: 0\r\n\r\n"}, kNoResponse},
    {"HeaderWithoutColon", {"HTTP/1.1 200 OK\r\nnot a header\r\nContent-Length: 0\r\n\r\n"}, kNoResponse},
    {"BadContentLength", {"HTTP/1.1 200 OK\r\nContent-Length: two\r\n\r\nok"}, kNoResponse},
    {"StatusWithFourDigits", {"HTTP/1.1 2000 OK\r\n\r\n"}, kNoResponse},
    {"HeaderLineTooLarge", {"HTTP/1.1 200 OK\r\nX-Pad: " + std::string(200000, 'x') + "\r\n\r\n"}, kNoResponse},
};

struct ProbeKind {
  const char* name;
  HTTPProbeTarget (*target)(const std::string& address);
};

const ProbeKind kKinds[] = {
    {"Kubelet", &KubeletTarget},
    {"CiliumAgent", &CiliumTarget},
};

class HTTPAnswerTest : public ::testing::TestWithParam<Case> {};

TEST_P(HTTPAnswerTest, GivesTheVerdictOfCommonClients) {
  for (const ProbeKind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    const ScriptedServer server(GetParam().pieces);
    EXPECT_EQ(Verdict(kind.target, server.address()), GetParam().verdict);
  }
}

INSTANTIATE_TEST_SUITE_P(Answers, HTTPAnswerTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The request: a GET of the path with Host and Accept, nothing else.
TEST(HTTPRequestTest, SendsTheSameBytesAsEver) {
  for (const ProbeKind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    const ScriptedServer server({kOK});
    EXPECT_EQ(Verdict(kind.target, server.address()), 200);
    EXPECT_EQ(server.Requests(),
              std::vector<std::string>{fmt::format("GET /healthz HTTP/1.1\r\nHost: {}\r\nAccept: */*\r\n\r\n",
                                                   server.address())});
  }
}

}  // namespace
}  // namespace qnh::healthzcheck
