// Reads an HTTP/1.x response as the probes need it: the final status, and
// where the body ends so that it can be read to its end and discarded.
//
// `ResponseHeadReader` takes the bytes of a response as they arrive, in
// pieces of any size, up to the empty line that ends the final header block,
// skipping interim 1xx blocks. It is as lenient as common clients are (lines
// ending in LF alone, no reason phrase, folded header lines, header names in
// any case, "HTTP/2 200" on an HTTP/1.1 connection) and refuses what they
// refuse: no status line, a status that is not three digits, a header line
// without a colon, a NUL byte, a bad Content-Length. A head is bounded: a
// line above 100 KiB or a head above 300 KiB is refused.
//
// `BodyReader` follows the body the head announces (a length, chunks, or up
// to the connection's end) and says when it is complete. Neither keeps more
// than the line it is in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qnh::healthzcheck {

// How the end of a response body is found.
struct BodyFraming {
  enum class Kind { kNone, kLength, kChunked, kUntilClose };
  Kind kind = Kind::kUntilClose;
  uint64_t length = 0;  // for kLength
};

class ResponseHeadReader {
 public:
  static constexpr size_t kMaxLineBytes = 100 * 1024;
  static constexpr size_t kMaxHeadBytes = 300 * 1024;

  enum class State { kIncomplete, kComplete, kMalformed, kTooLarge };

  // Takes the next bytes received; yields how many of them belong to the
  // head (all of them while it is incomplete). Bytes after a complete or
  // refused head are not taken.
  size_t Feed(std::string_view bytes);

  State state() const { return state_; }
  // The final status, once complete.
  long status() const { return status_; }
  // What follows the head, once complete.
  BodyFraming framing() const;
  // True once complete when the server keeps the connection open after the body.
  bool keep_alive() const { return keep_alive_; }
  // Why the head was refused, for the error text.
  const std::string& refusal() const { return refusal_; }

 private:
  void TakeLine(std::string_view line);
  void TakeStatusLine(std::string_view line);
  void TakeHeaderLine(std::string_view line);
  void EndBlock();
  void Refuse(State state, std::string why);

  State state_ = State::kIncomplete;
  std::string line_;  // the line received in part so far
  size_t head_bytes_ = 0;
  bool in_block_ = false;  // a status line has been taken and its block is open
  long status_ = 0;
  int version_ = 11;  // 10, 11, or 20 for "HTTP/2"
  bool chunked_ = false;
  bool has_length_ = false;
  bool length_overflows_ = false;
  uint64_t length_ = 0;
  bool close_ = false;
  bool keep_alive_header_ = false;
  bool keep_alive_ = false;
  std::string refusal_;
};

class BodyReader {
 public:
  explicit BodyReader(BodyFraming framing);

  // Takes the next bytes of the body; bytes past its end are ignored.
  void Feed(std::string_view bytes);
  // The body ended where the framing says. A body up to the connection's end is never complete.
  bool complete() const { return state_ == State::kDone; }
  // The chunks were malformed: the rest cannot be followed.
  bool broken() const { return state_ == State::kBroken; }

 private:
  enum class State { kData, kChunkSize, kChunkEnd, kTrailers, kDone, kBroken };
  static constexpr size_t kMaxChunkLineBytes = 4096;

  void TakeChunkLine(std::string_view line);

  State state_;
  bool chunked_;
  bool until_close_;
  uint64_t left_ = 0;  // bytes of the body or of the current chunk still to come
  std::string line_;
};

}  // namespace qnh::healthzcheck
