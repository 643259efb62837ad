// The HTTPS probe reads nothing of a response but its head: the final
// status, found in whatever part of the answer has arrived so far.
#include <gtest/gtest.h>

#include <string>

#include "probes/response_head.h"

namespace qnh::healthzcheck {
namespace {

using State = ResponseHead::State;

struct Case {
  const char* name;
  std::string received;
  State state;
  long status;  // when complete
};

const Case kCases[] = {
    {"Complete", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", State::kComplete, 200},
    {"NoReasonPhrase", "HTTP/1.1 503\r\n\r\n", State::kComplete, 503},
    {"HTTP10", "HTTP/1.0 404 Not Found\r\n\r\n", State::kComplete, 404},
    {"BareLineFeeds", "HTTP/1.1 204 No Content\nServer: x\n\n", State::kComplete, 204},
    {"InterimBlocksSkipped", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: x\r\n\r\nHTTP/1.1 500 E\r\n\r\n",
     State::kComplete, 500},
    {"Empty", "", State::kIncomplete, 0},
    {"StatusLineCut", "HTTP/1.1 20", State::kIncomplete, 0},
    {"HeadersCut", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", State::kIncomplete, 0},
    {"OnlyInterimSoFar", "HTTP/1.1 100 Continue\r\n\r\n", State::kIncomplete, 0},
    {"NotHTTP", "SSH-2.0-OpenSSH_9.2\r\n", State::kMalformed, 0},
    {"OtherVersion", "HTTP/2 200\r\n\r\n", State::kMalformed, 0},
    {"StatusNotThreeDigits", "HTTP/1.1 2000 OK\r\n\r\n", State::kMalformed, 0},
    {"StatusNotANumber", "HTTP/1.1 2x0 OK\r\n\r\n", State::kMalformed, 0},
    {"StatusBelow100", "HTTP/1.1 099 Odd\r\n\r\n", State::kMalformed, 0},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ResponseHeadTest : public ::testing::TestWithParam<Case> {};

TEST_P(ResponseHeadTest, FindsTheFinalStatus) {
  const ResponseHead head = ScanResponseHead(GetParam().received);
  EXPECT_EQ(head.state, GetParam().state);
  if (GetParam().state == State::kComplete) {
    EXPECT_EQ(head.status, GetParam().status);
  }
}

INSTANTIATE_TEST_SUITE_P(Heads, ResponseHeadTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qnh::healthzcheck
