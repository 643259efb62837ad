/*
 * ResponseHeadReader splits the bytes it is fed into lines, keeping only an unfinished line in
 * `line_` and counting every byte against the line and head bounds before taking it. Each whole
 * line goes through TakeLine: the first line of a block is a status line, later ones are headers,
 * and an empty line ends the block. An interim 1xx block is closed and the next line is read as a
 * new status line. Once the head is complete, framing() turns the collected headers into a
 * BodyFraming, which BodyReader then follows byte by byte.
 */
#include "probes/response_head.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include <fmt/format.h>

namespace qnh::healthzcheck {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// std::tolower takes an unsigned char value; passing a negative char straight in would be
// undefined.
char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return Lower(x) == Lower(y);
         });
}

bool ContainsIgnoringCase(std::string_view text, std::string_view word) {
  if (word.size() > text.size()) return false;
  for (size_t at = 0; at + word.size() <= text.size(); ++at) {
    if (EqualsIgnoringCase(text.substr(at, word.size()), word)) return true;
  }
  return false;
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Takes `prefix` off the front of `text` when it is there.
bool Consume(std::string_view& text, std::string_view prefix) {
  if (text.substr(0, prefix.size()) != prefix) return false;
  text.remove_prefix(prefix.size());
  return true;
}

// The version of "HTTP/1.1", "HTTP/1.0", "HTTP/2" or "HTTP/2.0" (3 likewise)
// at the front of `line`, taken off it; 0 for any other. The name is read in
// any case, as common clients do.
int TakeVersion(std::string_view& line) {
  // For example "http/1.1 200" yields 11 and leaves " 200" in `line`.
  if (line.size() < 5 || !EqualsIgnoringCase(line.substr(0, 5), "HTTP/")) return 0;
  line.remove_prefix(5);
  if (Consume(line, "1.1")) return 11;
  if (Consume(line, "1.0")) return 10;
  // "HTTP/2", "HTTP/2.0", "HTTP/3" and "HTTP/3.0" all yield 20, with the ".0" optional.
  if (Consume(line, "2") || Consume(line, "3")) {
    Consume(line, ".0");
    return 20;
  }
  return 0;
}

// Reads the decimal number at the front of `text` as common clients do:
// digits, anything after them ignored. False when there is no digit; sets
// `overflows` when the number does not fit.
bool ParseLength(std::string_view text, uint64_t& value, bool& overflows) {
  if (text.empty() || !IsDigit(text.front())) return false;
  value = 0;
  overflows = false;
  for (char c : text) {
    if (!IsDigit(c)) break;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // value * 10 + digit fits only while value <= (max - digit) / 10. Digits are still read after
    // an overflow, so a long number is consumed whole, and the flag makes framing() fall back to
    // reading until close.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) overflows = true;
    value = value * 10 + digit;
  }
  return true;
}

}  // namespace

size_t ResponseHeadReader::Feed(std::string_view bytes) {
  size_t taken = 0;
  // The loop stops as soon as the state leaves kIncomplete, so bytes after the head's end are left
  // untaken.
  while (state_ == State::kIncomplete && taken < bytes.size()) {
    const std::string_view rest = bytes.substr(taken);
    const size_t end = rest.find('\n');
    // `piece` includes the '\n'. For "HTTP/1.1 200\r\nX", end is 12 and piece is 13.
    const size_t piece = end == std::string_view::npos ? rest.size() : end + 1;
    // Bounds are checked before the piece is counted, so a refused piece is not taken.
    if (line_.size() + piece > kMaxLineBytes) {
      Refuse(State::kTooLarge, fmt::format("response header line larger than {} bytes", kMaxLineBytes));
    } else if (head_bytes_ + piece > kMaxHeadBytes) {
      Refuse(State::kTooLarge, fmt::format("response head larger than {} bytes", kMaxHeadBytes));
    }
    if (state_ != State::kIncomplete) break;
    head_bytes_ += piece;
    taken += piece;
    // No newline yet: the fragment waits in `line_` for the next Feed.
    if (end == std::string_view::npos) {
      line_.append(rest);
      break;
    }
    std::string_view line = rest.substr(0, end);
    if (!line_.empty()) line = line_.append(line);  // the line began in an earlier piece
    // The '\r' is dropped when present, so a bare LF also ends a line.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    TakeLine(line);
    line_.clear();
  }
  return taken;
}

BodyFraming ResponseHeadReader::framing() const {
  // A 204 or 304 has no body whatever its headers say; after that, chunked wins over a length.
  if (status_ == 204 || status_ == 304) return {BodyFraming::Kind::kNone};
  if (chunked_) return {BodyFraming::Kind::kChunked};
  // An overflowing Content-Length is not trusted, so the body is read until the connection closes.
  if (has_length_ && !length_overflows_) return {BodyFraming::Kind::kLength, length_};
  return {BodyFraming::Kind::kUntilClose};
}

void ResponseHeadReader::TakeLine(std::string_view line) {
  if (line.find('\0') != std::string_view::npos) return Refuse(State::kMalformed, "NUL byte in the response head");
  // After an interim block `in_block_` is false, so the next line is read as a status line.
  if (!in_block_) return TakeStatusLine(line);
  if (line.empty()) return EndBlock();
  TakeHeaderLine(line);
}

void ResponseHeadReader::TakeStatusLine(std::string_view line) {
  const int version = TakeVersion(line);
  // One blank after the version; some servers put more before the code.
  if (version == 0 || !Consume(line, " ")) return Refuse(State::kMalformed, "malformed HTTP status line");
  while (!line.empty() && IsBlank(line.front())) line.remove_prefix(1);
  // Exactly three digits. "200 OK" and "200" pass; "2000" and "20" are refused.
  if (line.size() < 3 || !IsDigit(line[0]) || !IsDigit(line[1]) || !IsDigit(line[2]) ||
      (line.size() > 3 && IsDigit(line[3]))) {
    return Refuse(State::kMalformed, "malformed HTTP status code");
  }
  const long status = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  if (status < 100) return Refuse(State::kMalformed, "malformed HTTP status code");
  // A new block: what an interim one said no longer holds.
  chunked_ = has_length_ = length_overflows_ = close_ = keep_alive_header_ = false;
  length_ = 0;
  in_block_ = true;
  status_ = status;
  version_ = version;
}

void ResponseHeadReader::TakeHeaderLine(std::string_view line) {
  // `line` is never empty here, because TakeLine handles the empty line first.
  if (IsBlank(line.front())) return;  // the folded continuation of the line before
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return Refuse(State::kMalformed, "malformed HTTP response header");
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = Trimmed(line.substr(colon + 1));
  if (EqualsIgnoringCase(name, "content-length")) {
    has_length_ = true;
    // When Content-Length repeats, the last one parsed sets the length.
    if (!ParseLength(value, length_, length_overflows_)) {
      return Refuse(State::kMalformed, "malformed HTTP response: bad Content-Length");
    }
  } else if (EqualsIgnoringCase(name, "transfer-encoding")) {
    // Only a value ending in "chunked" counts, and the last Transfer-Encoding header decides:
    // "gzip, chunked" is chunked, but "chunked, gzip" is not.
    chunked_ = value.size() >= 7 && EqualsIgnoringCase(value.substr(value.size() - 7), "chunked");
  } else if (EqualsIgnoringCase(name, "connection")) {
    // These flags are sticky: any Connection header naming the token sets them.
    close_ = close_ || ContainsIgnoringCase(value, "close");
    keep_alive_header_ = keep_alive_header_ || ContainsIgnoringCase(value, "keep-alive");
  }
}

void ResponseHeadReader::EndBlock() {
  in_block_ = false;
  if (status_ < 200) return;  // an interim block; the final one follows
  state_ = State::kComplete;
  // An HTTP/1.0 response stays open only with an explicit keep-alive. A body read until close
  // cannot leave the connection reusable.
  keep_alive_ = !close_ && (version_ != 10 || keep_alive_header_) &&
                framing().kind != BodyFraming::Kind::kUntilClose;
}

void ResponseHeadReader::Refuse(State state, std::string why) {
  state_ = state;
  refusal_ = std::move(why);
}

BodyReader::BodyReader(BodyFraming framing)
    : state_(State::kData),
      chunked_(framing.kind == BodyFraming::Kind::kChunked),
      until_close_(framing.kind == BodyFraming::Kind::kUntilClose),
      left_(framing.length) {
  // A chunked body begins with a chunk-size line, not with data.
  if (chunked_) state_ = State::kChunkSize;
  if (framing.kind == BodyFraming::Kind::kNone || (framing.kind == BodyFraming::Kind::kLength && left_ == 0)) {
    state_ = State::kDone;
  }
}

void BodyReader::Feed(std::string_view bytes) {
  while (!bytes.empty() && state_ != State::kDone && state_ != State::kBroken) {
    if (state_ == State::kData) {
      // A body read until close has no end to find: its bytes are dropped and it never completes.
      if (until_close_) return;
      // With left_ = 10 and 25 bytes, 10 are taken, and the other 15 go round the loop in the next
      // state.
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left_, bytes.size()));
      bytes.remove_prefix(n);
      left_ -= n;
      // Chunk data is followed by its own line ending, which kChunkEnd expects.
      if (left_ == 0) state_ = chunked_ ? State::kChunkEnd : State::kDone;
      continue;
    }
    const size_t end = bytes.find('\n');
    // Unlike the head reader, `piece` here excludes the '\n'.
    const size_t piece = end == std::string_view::npos ? bytes.size() : end;
    if (line_.size() + piece > kMaxChunkLineBytes) {
      state_ = State::kBroken;
      return;
    }
    line_.append(bytes.substr(0, piece));
    if (end == std::string_view::npos) return;
    bytes.remove_prefix(end + 1);
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    TakeChunkLine(line_);
    line_.clear();
  }
}

void BodyReader::TakeChunkLine(std::string_view line) {
  switch (state_) {
    case State::kChunkEnd:
      // Only an empty line may follow chunk data.
      state_ = line.empty() ? State::kChunkSize : State::kBroken;
      return;
    case State::kTrailers:
      // Trailer lines are skipped until the empty line that ends the body.
      if (line.empty()) state_ = State::kDone;
      return;
    case State::kChunkSize: {
      // Hexadecimal digits, then perhaps extensions, which are ignored.
      uint64_t size = 0;
      size_t digits = 0;
      for (; digits < line.size() && std::isxdigit(static_cast<unsigned char>(line[digits])); ++digits) {
        // At most 15 hex digits are read, and 16^15 - 1 fits in uint64_t. A 16th digit is left in
        // `after`, which is not ';', so the size line is broken.
        if (digits == 15) break;
        const char c = Lower(line[digits]);
        size = size * 16 + static_cast<uint64_t>(IsDigit(c) ? c - '0' : c - 'a' + 10);
      }
      const std::string_view after = Trimmed(line.substr(digits));
      // "1a;ext=x" passes with size 26; "1a x" and a line with no digits are broken.
      if (digits == 0 || (!after.empty() && after.front() != ';')) {
        state_ = State::kBroken;
        return;
      }
      left_ = size;
      // A zero-size chunk is the last one, and its trailers follow.
      state_ = size == 0 ? State::kTrailers : State::kData;
      return;
    }
    default:
      return;
  }
}

}  // namespace qnh::healthzcheck
