/*
 * Provides a small blocking HTTP/2 client for tests. Free functions encode frames, header blocks
 * made only of literal fields without indexing, and gRPC messages. Connection owns a loopback TCP
 * socket, sends raw bytes, and cuts whole frames out of its receive buffer. Each Await method
 * reads through ReadFrame and passes every frame to Reply, which keeps the server's first
 * SETTINGS, acknowledges SETTINGS and PINGs, and notes GOAWAY. Frames for other streams are set
 * aside in kept_, so later calls can still see them.
 */
#include "support/h2_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace qnh::testing::h2 {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Bound on one Send: a server that stops reading must not hang a test.
constexpr milliseconds kSendTimeout{30000};

std::string Uint32(uint32_t v) {
  // Four bytes, most significant first.
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

uint32_t ReadUint32(std::string_view b) {
  return (uint32_t{static_cast<uint8_t>(b[0])} << 24) | (uint32_t{static_cast<uint8_t>(b[1])} << 16) |
         (uint32_t{static_cast<uint8_t>(b[2])} << 8) | uint32_t{static_cast<uint8_t>(b[3])};
}

// An HPACK integer with an N-bit prefix, its first byte's high bits `high`.
std::string EncodeInteger(uint8_t high, int prefix_bits, uint64_t value) {
  // A value below the prefix's maximum fits in the first byte. For example, 1337 with 5 bits gives
  // 31, then 1306 as 0x9a and 0x0a.
  const uint64_t max = (1u << prefix_bits) - 1;
  if (value < max) return std::string(1, static_cast<char>(high | value));
  std::string out(1, static_cast<char>(high | max));
  for (value -= max; value >= 0x80; value >>= 7) out.push_back(static_cast<char>((value & 0x7f) | 0x80));
  out.push_back(static_cast<char>(value));
  return out;
}

// A high bit of 0 marks the string as not Huffman-coded.
std::string EncodeString(std::string_view s) { return EncodeInteger(0, 7, s.size()) + std::string(s); }

// Reads HPACK integers and strings from a header block.
class BlockReader {
 public:
  explicit BlockReader(std::string_view block) : block_(block) {}
  bool done() const { return pos_ >= block_.size(); }
  uint8_t peek() const { return static_cast<uint8_t>(block_[pos_]); }

  std::optional<uint64_t> Integer(int prefix_bits) {
    if (done()) return std::nullopt;
    const uint64_t max = (1u << prefix_bits) - 1;
    uint64_t value = static_cast<uint8_t>(block_[pos_++]) & max;
    if (value < max) return value;
    // At most nine continuation bytes are read, which keeps the value within 64 bits. More than
    // that, or a block that ends early, gives nullopt.
    for (int shift = 0; !done() && shift <= 56; shift += 7) {
      const auto c = static_cast<uint8_t>(block_[pos_++]);
      value += uint64_t{c & 0x7fu} << shift;
      if ((c & 0x80) == 0) return value;
    }
    return std::nullopt;
  }

  // A string; a Huffman-coded one reads as "<huffman>".
  std::optional<std::string> String() {
    if (done()) return std::nullopt;
    const bool huffman = (peek() & 0x80) != 0;
    std::optional<uint64_t> length = Integer(7);
    // A length running past the end of the block fails rather than reading beyond it.
    if (!length || *length > block_.size() - pos_) return std::nullopt;
    std::string s(block_.substr(pos_, *length));
    pos_ += *length;
    // Huffman-coded bytes are skipped rather than decoded, so the fields after them still parse.
    return huffman ? "<huffman>" : s;
  }

 private:
  std::string_view block_;
  size_t pos_ = 0;
};

// A name from the static table, shown by its index: "#31". Appended rather
// than "#" + text, which g++ 12 at -O3 wrongly warns of as overlapping.
std::string IndexedName(uint64_t index) {
  std::string name = "#";
  name += std::to_string(index);
  return name;
}

}  // namespace

std::string EncodeFrame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  // The 9-byte frame header is a 24-bit length (the low three bytes of the size), then the type,
  // the flags and a 32-bit stream id.
  std::string f = Uint32(static_cast<uint32_t>(payload.size())).substr(1);
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(flags));
  return f + Uint32(stream) + std::string(payload);
}

std::string EncodeHeader(std::string_view name, std::string_view value) {
  // A first byte of 0 is a literal not added to the table, with its name given as a string rather
  // than an index.
  std::string field(1, '\0');  // a literal without indexing, new name
  field += EncodeString(name);
  field += EncodeString(value);
  return field;
}

std::string CallHeaders(std::string_view path, const Fields& extra) {
  std::string block = EncodeHeader(":method", "POST") + EncodeHeader(":scheme", "http") + EncodeHeader(":path", path) +
                      EncodeHeader(":authority", "localhost") + EncodeHeader("content-type", "application/grpc") +
                      EncodeHeader("te", "trailers");
  for (const auto& [name, value] : extra) block += EncodeHeader(name, value);
  return block;
}

std::string HeaderFrames(uint32_t stream, std::string_view block, bool end_stream) {
  std::string frames;
  uint8_t type = kHeaders;
  uint8_t flags = end_stream ? kEndStream : 0;
  // An empty block still makes one HEADERS frame. END_STREAM goes on the HEADERS frame,
  // END_HEADERS only on the last frame, and CONTINUATION frames carry no END_STREAM.
  do {
    std::string_view part = block.substr(0, kMaxFramePayload);
    block.remove_prefix(part.size());
    frames += EncodeFrame(type, block.empty() ? flags | kEndHeaders : flags, stream, part);
    type = kContinuation;
    flags = 0;
  } while (!block.empty());
  return frames;
}

std::string DataFrames(uint32_t stream, std::string_view data, bool end_stream) {
  std::string frames;
  // Empty data still makes one DATA frame. END_STREAM goes only on the last frame, and only when
  // asked for.
  do {
    std::string_view part = data.substr(0, kMaxFramePayload);
    data.remove_prefix(part.size());
    frames += EncodeFrame(kData, data.empty() && end_stream ? kEndStream : 0, stream, part);
  } while (!data.empty());
  return frames;
}

std::string GrpcMessage(std::string_view body, bool compressed_flag) {
  // gRPC's 5-byte prefix is a compressed flag followed by the big-endian length of the body.
  return std::string(1, compressed_flag ? '\1' : '\0') + Uint32(static_cast<uint32_t>(body.size())) + std::string(body);
}

std::string UnaryCall(uint32_t stream, std::string_view path, std::string_view body, const Fields& extra) {
  return HeaderFrames(stream, CallHeaders(path, extra), false) + DataFrames(stream, GrpcMessage(body), true);
}

std::map<std::string, std::string> LiteralHeaders(std::string_view block) {
  std::map<std::string, std::string> fields;
  BlockReader in(block);
  while (!in.done()) {
    const uint8_t first = in.peek();
    if ((first & 0x80) != 0) {  // an indexed field
      // Indexed fields carry no literal text and are skipped.
      if (!in.Integer(7)) break;
      continue;
    }
    if ((first & 0xe0) == 0x20) {  // a table size update
      if (!in.Integer(5)) break;
      continue;
    }
    // A literal, with incremental indexing (01xxxxxx) or without (0000xxxx, 0001xxxx).
    std::optional<uint64_t> name_index = in.Integer((first & 0x40) != 0 ? 6 : 4);
    if (!name_index) break;
    // A nonzero index names the field "#N". A repeated name keeps its last value.
    std::optional<std::string> name = *name_index == 0 ? in.String() : IndexedName(*name_index);
    std::optional<std::string> value = name ? in.String() : std::nullopt;
    // A malformed field stops the parse; the fields read so far are kept.
    if (!value) break;
    fields[*name] = *value;
  }
  return fields;
}

std::map<uint16_t, uint32_t> Settings(std::string_view payload) {
  std::map<uint16_t, uint32_t> settings;
  // Each setting is a 16-bit id and a 32-bit value. A trailing partial entry is ignored, and a
  // repeated id keeps its last value.
  for (size_t at = 0; at + 6 <= payload.size(); at += 6) {
    const auto id = static_cast<uint16_t>((static_cast<uint8_t>(payload[at]) << 8) | static_cast<uint8_t>(payload[at + 1]));
    settings[id] = ReadUint32(payload.substr(at + 2, 4));
  }
  return settings;
}

std::string ClientOpening() {
  // A single setting, HEADER_TABLE_SIZE (id 1) set to 0, so the server cannot add entries to this
  // client's decoding table.
  const std::string table_size_zero = std::string("\0\1", 2) + Uint32(0);
  return std::string(kClientPreface) + EncodeFrame(kSettings, 0, 0, table_size_zero);
}

std::string ClientOpening(uint32_t initial_window) {
  // This also sets INITIAL_WINDOW_SIZE (id 4). With 0, the server may send no DATA on any stream
  // until the window is raised.
  const std::string settings = std::string("\0\1", 2) + Uint32(0) + std::string("\0\4", 2) + Uint32(initial_window);
  return std::string(kClientPreface) + EncodeFrame(kSettings, 0, 0, settings);
}

Connection::Connection(int port, bool acknowledge) : Connection(port, "127.0.0.1", ClientOpening(), acknowledge) {}

Connection::Connection(int port, const std::string& source, std::string_view opening, bool acknowledge)
    : acknowledge_(acknowledge) {
  // SOCK_CLOEXEC keeps the socket from being inherited by programs that ChildProcess execs.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding before connecting makes the server see the chosen 127.x source address. Any failure
  // closes the socket and throws.
  if (fd_ < 0 || ::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
      ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("cannot connect to port " + std::to_string(port) + " from " + source);
  }
  int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (!Send(opening)) throw std::runtime_error("cannot send the opening bytes");
}

Connection::~Connection() { ::close(fd_); }

bool Connection::Send(std::string_view bytes) {
  const auto until = Clock::now() + kSendTimeout;
  while (!bytes.empty()) {
    // The send does not block, and poll waits for room, so the whole call is bounded by
    // kSendTimeout. MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
  return true;
}

std::optional<Frame> Connection::ReadFrame(milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  for (;;) {
    if (buffer_.size() >= 9) {
      // A zero byte is prepended so the 24-bit length can be read as 32 bits.
      const size_t length = ReadUint32(std::string(1, '\0') + buffer_.substr(0, 3));
      if (buffer_.size() >= 9 + length) {
        Frame f{static_cast<uint8_t>(buffer_[3]), static_cast<uint8_t>(buffer_[4]),
                ReadUint32(buffer_.substr(5, 4)) & 0x7fffffffu, buffer_.substr(9, length)};
        buffer_.erase(0, 9 + length);
        return f;
      }
    }
    // The buffer is checked before closed_, so frames that arrived before the close are still
    // returned.
    if (closed_) return std::nullopt;
    auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
    pollfd p{fd_, POLLIN, 0};
    // A deadline already past is clamped to 0, which makes this a single check that does not wait.
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) return std::nullopt;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    // recv returning 0 means the peer closed the connection.
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      closed_ = true;
      return std::nullopt;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

void Connection::Reply(const Frame& f) {
  if (f.type == kSettings && (f.flags & kAck) == 0) {
    // Only the server's first SETTINGS is kept. When acknowledge_ is false, no SETTINGS is ever
    // acknowledged.
    if (!server_settings_) server_settings_ = Settings(f.payload);
    if (acknowledge_) Send(EncodeFrame(kSettings, kAck, 0, ""));
  } else if (f.type == kPing && (f.flags & kAck) == 0) {
    Send(EncodeFrame(kPing, kAck, 0, f.payload));
  } else if (f.type == kGoaway) {
    goaway_ = true;
  }
}

Answer Connection::AwaitAnswer(uint32_t stream, milliseconds timeout) {
  h2::Answer answer;
  // True when `f` ends the stream.
  auto ends = [&](const Frame& f) {
    // An RST_STREAM ends the stream and records its error code.
    if (f.type == kRstStream && f.payload.size() == 4) {
      answer.reset = ReadUint32(f.payload);
      return true;
    }
    if (f.type != kHeaders) return false;
    // Each HEADERS frame overwrites the trailers, so the last HEADERS seen wins. One without
    // END_STREAM, such as the response headers, does not end the stream.
    answer.trailers = LiteralHeaders(f.payload);
    return (f.flags & kEndStream) != 0;
  };
  // Frames kept earlier for this stream are looked at first, in order, and removed once seen.
  for (auto it = kept_.begin(); it != kept_.end();) {
    if (it->stream != stream) {
      ++it;
      continue;
    }
    const bool ended = ends(*it);
    it = kept_.erase(it);
    if (ended) {
      answer.ended = true;
      return answer;
    }
  }
  const auto until = Clock::now() + timeout;
  while (std::optional<Frame> f = ReadFrame(std::chrono::duration_cast<milliseconds>(until - Clock::now()))) {
    Reply(*f);
    if (f->stream == stream && ends(*f)) {
      answer.ended = true;
      break;
    }
    // Stream 0 frames are only passed to Reply. This stream's frames that do not end it, such as
    // DATA, are dropped; if time runs out, ended stays false.
    if (f->stream != stream && f->stream != 0) kept_.push_back(std::move(*f));
  }
  return answer;
}

bool Connection::AwaitEnd(milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  while (!ended()) {
    std::optional<Frame> f = ReadFrame(std::chrono::duration_cast<milliseconds>(until - Clock::now()));
    if (!f) break;
    Reply(*f);
  }
  return ended();
}

// A zero timeout looks once at what has already arrived, answering it through Reply.
bool Connection::AwaitClose(milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  while (!closed_) {
    std::optional<Frame> f = ReadFrame(std::chrono::duration_cast<milliseconds>(until - Clock::now()));
    if (!f) break;
    Reply(*f);
  }
  return closed_;
}

std::vector<Frame> Connection::AwaitQuiet(milliseconds quiet, milliseconds timeout) {
  // Kept frames come first, then every frame read until none arrives within quiet. With quiet at
  // 100 ms and 30 ms left overall, the last wait is 30 ms.
  std::vector<Frame> frames = std::move(kept_);
  kept_.clear();
  const auto until = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
    std::optional<Frame> f = ReadFrame(std::min(quiet, left));
    if (!f) break;
    Reply(*f);
    frames.push_back(std::move(*f));
  }
  return frames;
}

std::map<uint16_t, uint32_t> Connection::ServerSettings(milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  while (!server_settings_) {
    std::optional<Frame> f = ReadFrame(std::chrono::duration_cast<milliseconds>(until - Clock::now()));
    if (!f) break;
    Reply(*f);
    // Frames on streams other than 0 are kept for later Await calls. An empty map is returned if
    // no SETTINGS arrives in time.
    if (f->stream != 0) kept_.push_back(std::move(*f));
  }
  return server_settings_.value_or(std::map<uint16_t, uint32_t>{});
}

}  // namespace qnh::testing::h2
