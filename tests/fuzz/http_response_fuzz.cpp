// Fuzz target: the reading of an HTTP/1.x response, head and body.
//
// The first byte picks the size of the pieces the answer arrives in (0: all
// at once), the rest is what the server sent. Whatever the bytes, the head
// reader stays within its bounds and comes to the same result fed in those
// pieces as fed one byte at a time, and so does the body reader after it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "probes/response_head.h"

namespace {

using qnh::healthzcheck::BodyReader;
using qnh::healthzcheck::ResponseHeadReader;

// Feeds `answer` in pieces of `piece` bytes; yields the bytes taken as head.
size_t FeedHead(ResponseHeadReader& head, std::string_view answer, size_t piece) {
  size_t taken = 0;
  for (size_t at = 0; at < answer.size() && head.state() == ResponseHeadReader::State::kIncomplete; at += piece) {
    const std::string_view bytes = answer.substr(at, piece);
    const size_t took = head.Feed(bytes);
    FUZZ_CHECK(took <= bytes.size());
    FUZZ_CHECK(took == bytes.size() || head.state() != ResponseHeadReader::State::kIncomplete);
    taken += took;
  }
  return taken;
}

void FeedBody(BodyReader& body, std::string_view rest, size_t piece) {
  for (size_t at = 0; at < rest.size(); at += piece) body.Feed(rest.substr(at, piece));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view answer(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t piece = data[0] == 0 ? answer.size() + 1 : data[0];

  ResponseHeadReader pieces, bytes;
  const size_t taken = FeedHead(pieces, answer, piece);
  const size_t taken_bytewise = FeedHead(bytes, answer, 1);
  FUZZ_CHECK(pieces.state() == bytes.state());
  FUZZ_CHECK(taken <= ResponseHeadReader::kMaxHeadBytes);
  if (pieces.state() != ResponseHeadReader::State::kComplete) return 0;

  FUZZ_CHECK(taken == taken_bytewise);
  FUZZ_CHECK(pieces.status() == bytes.status());
  FUZZ_CHECK(pieces.status() >= 200 && pieces.status() <= 999);
  FUZZ_CHECK(pieces.keep_alive() == bytes.keep_alive());
  FUZZ_CHECK(pieces.framing().kind == bytes.framing().kind && pieces.framing().length == bytes.framing().length);

  BodyReader whole(pieces.framing()), bytewise(pieces.framing());
  FeedBody(whole, answer.substr(taken), piece);
  FeedBody(bytewise, answer.substr(taken), 1);
  FUZZ_CHECK(whole.complete() == bytewise.complete() && whole.broken() == bytewise.broken());
  FUZZ_CHECK(!(whole.complete() && whole.broken()));
  return 0;
}
