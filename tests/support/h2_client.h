// A raw HTTP/2 client for tests that must send what no gRPC library would:
// header floods, streams past the advertised limit, messages marked
// compressed without an encoding. Frames are a few bytes each, so they are
// written by hand here, and the server's frames are read back one by one.
//
// The client asks for a header table of 0 bytes, so the server sends every
// header it does not find in the static table as a literal, and
// `LiteralHeaders` can read grpc-status and grpc-message without an HPACK
// decoder.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qnh::testing::h2 {

enum FrameType : uint8_t {
  kData = 0x0,
  kHeaders = 0x1,
  kRstStream = 0x3,
  kSettings = 0x4,
  kPing = 0x6,
  kGoaway = 0x7,
  kWindowUpdate = 0x8,
  kContinuation = 0x9,
};
inline constexpr uint8_t kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4;
inline constexpr uint16_t kSettingsHeaderTableSize = 0x1, kSettingsMaxConcurrentStreams = 0x3,
                          kSettingsInitialWindowSize = 0x4;
// The largest frame payload a peer must accept.
inline constexpr size_t kMaxFramePayload = 16384;

using Fields = std::vector<std::pair<std::string, std::string>>;

// The 24 bytes every HTTP/2 client sends first.
inline constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// The preface and the client's SETTINGS (a header table of 0 bytes).
std::string ClientOpening();
// The same with every stream's flow-control window at `initial_window`
// bytes: at 0 the server can send no answer's message, only headers, and a
// client that never sends WINDOW_UPDATE holds every call open for ever.
std::string ClientOpening(uint32_t initial_window);

std::string EncodeFrame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload);
// An HPACK literal header field without indexing, both strings plain.
std::string EncodeHeader(std::string_view name, std::string_view value);
// The header block of a gRPC call of `path` with `extra` fields after the usual ones.
std::string CallHeaders(std::string_view path, const Fields& extra = {});
// A header block as one HEADERS frame and as many CONTINUATION frames as it
// needs, END_HEADERS on the last.
std::string HeaderFrames(uint32_t stream, std::string_view block, bool end_stream);
// `data` as DATA frames of at most 16 KB, END_STREAM on the last if `end_stream`.
std::string DataFrames(uint32_t stream, std::string_view data, bool end_stream);
// A gRPC message: the compressed flag, a 4-byte length, the body.
std::string GrpcMessage(std::string_view body, bool compressed_flag = false);
// One whole unary call: its headers and its one message ending the stream.
std::string UnaryCall(uint32_t stream, std::string_view path, std::string_view body, const Fields& extra = {});

struct Frame {
  uint8_t type = 0;
  uint8_t flags = 0;
  uint32_t stream = 0;
  std::string payload;
};

// The literal fields of a header block (indexed fields are skipped).
std::map<std::string, std::string> LiteralHeaders(std::string_view block);
// A SETTINGS payload as identifier -> value.
std::map<uint16_t, uint32_t> Settings(std::string_view payload);

// How the server ended one stream.
struct Answer {
  bool ended = false;  // false: nothing ended the stream in time
  std::optional<uint32_t> reset;  // RST_STREAM's error code, when reset
  std::map<std::string, std::string> trailers;  // literal fields of the last HEADERS
};

class Connection {
 public:
  // Connects to 127.0.0.1:`port` and sends the client preface and SETTINGS.
  // A client that does not `acknowledge` never acknowledges the server's
  // SETTINGS, so it is held only by what the server assumes before that.
  explicit Connection(int port, bool acknowledge = true);
  // Connects from the loopback address `source` (127.0.0.2: another peer)
  // and sends `opening` instead of the preface and SETTINGS: nothing, half
  // a preface, ClientOpening(). Throws when it cannot connect.
  Connection(int port, const std::string& source, std::string_view opening, bool acknowledge = true);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends `bytes` whole; false once the server has closed or reset the connection.
  bool Send(std::string_view bytes);
  // The Await calls read the server's frames and answer them as a client
  // must: SETTINGS acknowledged (if `acknowledge`), PING echoed.
  //
  // Reads until `stream` ends (HEADERS with END_STREAM, or RST_STREAM), the
  // connection ends, or `timeout` passes. Frames of other streams are kept
  // for later calls.
  Answer AwaitAnswer(uint32_t stream, std::chrono::milliseconds timeout);
  // Reads until the server sends GOAWAY or closes; true when it does within `timeout`.
  bool AwaitEnd(std::chrono::milliseconds timeout);
  // Reads, answering as it goes, until the server closes the connection or
  // `timeout` passes; with no timeout, whatever has already arrived.
  bool AwaitClose(std::chrono::milliseconds timeout);
  // Every frame until none comes for `quiet`, the connection closes, or
  // `timeout` passes.
  std::vector<Frame> AwaitQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds timeout);
  // The server's first SETTINGS frame, read at once if not yet seen.
  std::map<uint16_t, uint32_t> ServerSettings(std::chrono::milliseconds timeout);
  // The server sent GOAWAY or closed the connection.
  bool ended() const { return goaway_ || closed_; }

 private:
  std::optional<Frame> ReadFrame(std::chrono::milliseconds timeout);
  void Reply(const Frame& frame);

  int fd_ = -1;
  bool acknowledge_;
  bool goaway_ = false;
  bool closed_ = false;
  std::string buffer_;
  std::vector<Frame> kept_;
  std::optional<std::map<uint16_t, uint32_t>> server_settings_;
};

}  // namespace qnh::testing::h2
