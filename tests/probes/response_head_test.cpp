// The probes read a response's head for its final status and follow its
// body to the end: whatever part of the answer has arrived so far, in
// pieces of any size.
#include <gtest/gtest.h>

#include <string>

#include "probes/response_head.h"

namespace qnh::healthzcheck {
namespace {

using State = ResponseHeadReader::State;
using Kind = BodyFraming::Kind;

// One head fed to ResponseHeadReader, together with what it must give back. Fields after `state`
// are checked only when `state` is kComplete. A zero `head_length` stops Check after the status,
// so LowerCaseVersion is judged on 503 alone.
struct HeadCase {
  const char* name;
  std::string received;
  State state;
  long status = 0;                  // when complete
  Kind body = Kind::kUntilClose;    // when complete
  bool keep_alive = false;          // when complete
  size_t head_length = 0;           // when complete: the bytes of the head
};

// head_length counts every byte up to and including the blank line, and no body byte. For Complete
// that is 17 + 19 + 2 = 38, leaving "ok" outside. For InterimBlocksSkipped the two interim blocks
// count too: 44 + 37 + 18 = 99. The interim block's Content-Length of 9 never makes the following
// bytes a body. In Chunked, Transfer-Encoding wins over Content-Length. HTTP/1.1 keeps the
// connection unless it says close, and HTTP/1.0 only with Keep-Alive. Header names and values
// match in any case.
const HeadCase kHeads[] = {
    {"Complete", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", State::kComplete, 200, Kind::kLength, true, 38},
    {"NoReasonPhrase", "HTTP/1.1 503\r\n\r\n", State::kComplete, 503, Kind::kUntilClose, false, 16},
    {"HTTP10", "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n", State::kComplete, 404, Kind::kLength, false,
     45},
    {"HTTP10KeepAlive", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\nConnection: Keep-Alive\r\n\r\n", State::kComplete,
     200, Kind::kLength, true, 62},
    {"ConnectionClose", "HTTP/1.1 200 OK\r\ncontent-length: 0\r\nCONNECTION: close\r\n\r\n", State::kComplete, 200,
     Kind::kLength, false, 57},
    {"BareLineFeeds", "HTTP/1.1 204 No Content\nServer: x\n\n", State::kComplete, 204, Kind::kNone, true, 35},
    {"Chunked", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok", State::kComplete,
     200, Kind::kChunked, true, 66},
    {"InterimBlocksSkipped",
     "HTTP/1.1 100 Continue\r\nContent-Length: 9\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: x\r\n\r\nHTTP/1.1 500 E\r\n\r\n",
     State::kComplete, 500, Kind::kUntilClose, false, 99},
    {"FoldedHeader", "HTTP/1.1 200 OK\r\nX: a\r\n b\r\nContent-Length: 0\r\n\r\n", State::kComplete, 200, Kind::kLength,
     true, 48},
    // Read as its status says, where libcurl took any such line for a 200.
    {"LowerCaseVersion", "http/1.1 503 Unavailable\r\n\r\n", State::kComplete, 503},
    {"HTTP2OnAnHTTP11Connection", "HTTP/2 200\r\n\r\n", State::kComplete, 200, Kind::kUntilClose, false, 14},
    {"Empty", "", State::kIncomplete},
    {"StatusLineCut", "HTTP/1.1 20", State::kIncomplete},
    {"HeadersCut", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", State::kIncomplete},
    {"OnlyInterimSoFar", "HTTP/1.1 100 Continue\r\n\r\n", State::kIncomplete},
    {"NotHTTP", "SSH-2.0-OpenSSH_9.2\r\n", State::kMalformed},
    {"OtherVersion", "HTTP/1.2 200 OK\r\n\r\n", State::kMalformed},
    {"StatusNotThreeDigits", "HTTP/1.1 2000 OK\r\n\r\n", State::kMalformed},
    {"StatusNotANumber", "HTTP/1.1 2x0 OK\r\n\r\n", State::kMalformed},
    {"StatusBelow100", "HTTP/1.1 099 Odd\r\n\r\n", State::kMalformed},
    {"HeaderWithoutColon", "HTTP/1.1 200 OK\r\nnot a header\r\n\r\n", State::kMalformed},
    {"BadContentLength", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", State::kMalformed},
    {"NulByte", std::string("HTTP/1.1 200 OK\r\nX: \0\r\n\r\n", 24), State::kMalformed},
    {"LineTooLong", "HTTP/1.1 200 OK\r\nX: " + std::string(ResponseHeadReader::kMaxLineBytes, 'x'),
     State::kTooLarge},
    {"HeadTooLarge",
     "HTTP/1.1 200 OK\r\n" + [] {
       // Each line is "X: " plus 1000 bytes plus CRLF, 1005 bytes. Lines are added until their
       // total passes kMaxHeadBytes, so the head exceeds the limit before any blank line could end
       // it.
       std::string lines;
       while (lines.size() <= ResponseHeadReader::kMaxHeadBytes) lines += "X: " + std::string(1000, 'x') + "\r\n";
       return lines;
     }(),
     State::kTooLarge},
};

// Lets gtest show a case by its name rather than by the struct's bytes.
void PrintTo(const HeadCase& c, std::ostream* os) { *os << c.name; }

class ResponseHeadTest : public ::testing::TestWithParam<HeadCase> {
 protected:
  // `taken` is the sum of Feed's return values: the bytes the reader consumed as head.
  void Check(const ResponseHeadReader& head, size_t taken) {
    const HeadCase& c = GetParam();
    EXPECT_EQ(head.state(), c.state);
    if (c.state != State::kComplete) return;
    EXPECT_EQ(head.status(), c.status);
    if (c.head_length == 0) return;
    EXPECT_EQ(taken, c.head_length);
    EXPECT_EQ(head.framing().kind, c.body);
    EXPECT_EQ(head.keep_alive(), c.keep_alive);
  }
};

// A single Feed gets the whole input, including any body bytes after the head. The return value
// must stop at the head's end.
TEST_P(ResponseHeadTest, ReadsTheHeadAtOnce) {
  ResponseHeadReader head;
  const size_t taken = head.Feed(GetParam().received);
  Check(head, taken);
}

// Every byte arrives alone, so the reader must keep its place across calls, and each cut point is
// tried once. Feed must return 0 for bytes past the head, or the summed `taken` would exceed
// head_length.
TEST_P(ResponseHeadTest, ReadsTheHeadOneByteAtATime) {
  ResponseHeadReader head;
  size_t taken = 0;
  for (char c : GetParam().received) taken += head.Feed(std::string_view(&c, 1));
  Check(head, taken);
}

INSTANTIATE_TEST_SUITE_P(Heads, ResponseHeadTest, ::testing::ValuesIn(kHeads),
                         [](const auto& info) { return std::string(info.param.name); });

// `complete` means the body's end has been found. `broken` means the framing cannot be followed.
struct BodyCase {
  const char* name;
  BodyFraming framing;
  std::string received;
  bool complete;
  bool broken;
};

// Chunk sizes are hexadecimal: "A" is the 10 bytes "0123456789", and ";ext=1" is ignored. A zero
// chunk ends only after its trailers and a blank line, so ChunksCut, which stops after "0\r\n", is
// incomplete. Length bodies ignore bytes past their length. An until-close body never completes
// from bytes alone, since only the connection's end can finish it.
const BodyCase kBodies[] = {
    {"NoBody", {Kind::kNone}, "", true, false},
    {"LengthComplete", {Kind::kLength, 5}, "hello and more", true, false},
    {"LengthShort", {Kind::kLength, 5}, "hell", false, false},
    {"UntilCloseNeverComplete", {Kind::kUntilClose}, "anything", false, false},
    {"Chunks", {Kind::kChunked}, "2\r\nok\r\nA;ext=1\r\n0123456789\r\n0\r\nTrailer: x\r\n\r\n", true, false},
    {"ChunksWithBareLineFeeds", {Kind::kChunked}, "2\nok\n0\n\n", true, false},
    {"ChunksCut", {Kind::kChunked}, "2\r\nok\r\n0\r\n", false, false},
    {"ChunkSizeNotHex", {Kind::kChunked}, "zz\r\n", false, true},
    {"ChunkWithoutItsLineEnd", {Kind::kChunked}, "2\r\nokX\r\n", false, true},
    {"ChunkSizeTooLarge", {Kind::kChunked}, "1000000000000000\r\n", false, true},
};

void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

class BodyReaderTest : public ::testing::TestWithParam<BodyCase> {};

// Each case runs twice, once whole and once byte by byte, and both runs must agree.
TEST_P(BodyReaderTest, FindsTheEndOfTheBody) {
  for (const bool bytewise : {false, true}) {
    SCOPED_TRACE(bytewise ? "one byte at a time" : "at once");
    BodyReader body(GetParam().framing);
    if (bytewise) {
      for (char c : GetParam().received) body.Feed(std::string_view(&c, 1));
    } else {
      body.Feed(GetParam().received);
    }
    EXPECT_EQ(body.complete(), GetParam().complete);
    EXPECT_EQ(body.broken(), GetParam().broken);
  }
}

INSTANTIATE_TEST_SUITE_P(Bodies, BodyReaderTest, ::testing::ValuesIn(kBodies),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qnh::healthzcheck
