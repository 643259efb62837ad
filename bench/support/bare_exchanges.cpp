/*
 * Runs health exchanges at several levels of cost, each over a fresh blocking connection: a plain
 * HTTP/1.1 GET with or without TLS, a gRPC health Check encoded by hand as raw HTTP/2 frames, and
 * the same Check through a grpc++ channel that either dials itself or is handed a socket connected
 * here. Connect serves the raw exchanges and the fd channel. The hand-made request bytes and the
 * TLS client context are each built on first use and reused by every later call. The raw exchanges
 * close their socket before returning, and each exchange is true only on a healthy answer.
 */
#include "bare_exchanges.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string_view>

#include <openssl/ssl.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/grpcpp.h>

#include <fmt/format.h>

#include "grpc/health/v1/health.grpc.pb.h"

namespace qnh::bench {
namespace {

constexpr std::string_view kUnix = "unix://";

// A blocking connect to "unix://<path>" or "<IPv4>:<port>"; -1 on failure.
int Connect(const std::string& target) {
  if (target.rfind(kUnix, 0) == 0) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // At most sizeof sun_path - 1 bytes are copied into a zeroed address, so the path stays
    // NUL-terminated even when cut short.
    std::strncpy(addr.sun_path, target.c_str() + kUnix.size(), sizeof addr.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    ::close(fd);
    return -1;
  }
  const size_t colon = target.rfind(':');
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(target.substr(colon + 1))));
  ::inet_pton(AF_INET, target.substr(0, colon).c_str(), &addr.sin_addr);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  ::close(fd);
  return -1;
}

// Sends one Check with a default request and is true only for an OK status carrying SERVING;
// wait-for-ready lets the call wait for the channel to connect instead of failing at once, bounded
// by the 10-second deadline.
bool CheckOn(const std::shared_ptr<grpc::Channel>& channel) {
  using namespace std::chrono_literals;
  grpc::ClientContext call;
  call.set_deadline(std::chrono::system_clock::now() + 10s);
  call.set_wait_for_ready(true);
  grpc::health::v1::HealthCheckResponse response;
  const grpc::Status status =
      grpc::health::v1::Health::NewStub(channel)->Check(&call, grpc::health::v1::HealthCheckRequest(), &response);
  return status.ok() && response.status() == grpc::health::v1::HealthCheckResponse::SERVING;
}

// One context for the process, as the probes have it: nothing checked, no
// session cached, so every handshake is a full one.
SSL_CTX* ClientContext() {
  // Initialised once even when first called from several threads, and never freed: every https
  // BareGet shares it.
  static SSL_CTX* const context = [] {
    SSL_CTX* made = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_session_cache_mode(made, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(made, SSL_OP_NO_TICKET);
    return made;
  }();
  return context;
}

// An HTTP/2 frame header: 24-bit length, type, flags, stream.
void AppendFrameHeader(std::string& out, size_t length, uint8_t type, uint8_t flags, uint32_t stream) {
  // Big-endian: length 300 gives bytes 00 01 2C. Only the low 24 bits of `length` are written.
  const unsigned char header[9] = {static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 8),
                                   static_cast<unsigned char>(length), type, flags,
                                   static_cast<unsigned char>(stream >> 24), static_cast<unsigned char>(stream >> 16),
                                   static_cast<unsigned char>(stream >> 8), static_cast<unsigned char>(stream)};
  out.append(reinterpret_cast<const char*>(header), sizeof header);
}

// A header field as a literal without indexing: the name by its index in
// the static table (0: the name follows as a literal too).
void AppendLiteral(std::string& out, uint8_t name_index, std::string_view name, std::string_view value) {
  // Indices below 15 fit the 4-bit prefix in one byte; from 15 up the prefix is all ones (0x0f)
  // and the rest follows, so 31 becomes 0x0f then 16. This single extra byte holds indices up to
  // 142.
  if (name_index < 15) {
    out.push_back(static_cast<char>(name_index));
  } else {
    out.push_back(0x0f);
    out.push_back(static_cast<char>(name_index - 15));
  }
  if (name_index == 0) {
    out.push_back(static_cast<char>(name.size()));
    out.append(name);
  }
  // Lengths go out as one byte with the Huffman bit clear, so names and values must be at most 127
  // bytes.
  out.push_back(static_cast<char>(value.size()));
  out.append(value);
}

// Everything the client sends, in one piece.
const std::string& CheckRequestBytes() {
  // The HEADERS frame's length needs the finished block, so the block is encoded before the frames
  // are laid out around it.
  static const std::string bytes = [] {
    std::string block = "\x83\x86";  // :method POST, :scheme http
    AppendLiteral(block, 4, "", "/grpc.health.v1.Health/Check");
    AppendLiteral(block, 1, "", "localhost");
    AppendLiteral(block, 31, "", "application/grpc");
    AppendLiteral(block, 0, "te", "trailers");
    // The client connection preface comes first; the server expects it before any frame.
    std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    AppendFrameHeader(out, 0, 4, 0, 0);  // SETTINGS, none changed
    AppendFrameHeader(out, block.size(), 1, 0x4, 1);  // HEADERS, END_HEADERS
    out += block;
    AppendFrameHeader(out, 5, 0, 0x1, 1);  // DATA, END_STREAM: an empty message
    // Five zero bytes are the gRPC message prefix: not compressed, length 0, which is an empty
    // HealthCheckRequest.
    out.append(5, '\0');
    return out;
  }();
  return bytes;
}

// Reads frames until stream 1 ends; its DATA payloads go to `data`.
bool ReadCheckAnswer(int fd, std::string& data) {
  // Reading gives up once 64 KiB have arrived without the stream ending. `at` marks the first
  // unparsed frame in `in`, which only grows.
  constexpr size_t kMaxBytes = 64 * 1024;
  std::string in;
  size_t at = 0;
  while (in.size() < kMaxBytes) {
    char buffer[16 * 1024];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return false;
    in.append(buffer, static_cast<size_t>(got));
    // A frame is handled only when its 9-byte header and whole payload are in; otherwise the outer
    // loop reads more.
    while (in.size() - at >= 9) {
      const auto* h = reinterpret_cast<const unsigned char*>(in.data() + at);
      const size_t length = (size_t{h[0]} << 16) | (size_t{h[1]} << 8) | h[2];
      if (in.size() - at < 9 + length) break;
      const uint8_t type = h[3], flags = h[4];
      // The stream id is compared byte by byte against 1, reserved bit included.
      const bool stream1 = (h[8] == 1 && h[5] == 0 && h[6] == 0 && h[7] == 0);
      // Every SETTINGS without the ACK flag gets an empty SETTINGS ACK back, which HTTP/2 expects
      // of the peer.
      if (type == 4 && (flags & 0x1) == 0) {
        std::string ack;
        AppendFrameHeader(ack, 0, 4, 0x1, 0);
        if (::send(fd, ack.data(), ack.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(ack.size())) return false;
      }
      // Stream 1's DATA payloads are joined in arrival order, each keeping its gRPC prefix.
      if (type == 0 && stream1) data.append(in, at + 9, length);
      if (type == 3 || type == 7) return false;  // RST_STREAM, GOAWAY
      at += 9 + length;
      // END_STREAM (flag 0x1) on stream 1's DATA or HEADERS ends the answer. A gRPC reply ends
      // this way with its trailers.
      if ((type == 0 || type == 1) && stream1 && (flags & 0x1) != 0) return true;
    }
  }
  return false;
}

}  // namespace

bool BareH2HealthCheck(const std::string& target) {
  // The request goes out in one send and a short send counts as failure. The socket is closed
  // whatever the outcome.
  const int fd = Connect(target);
  if (fd < 0) return false;
  const std::string& request = CheckRequestBytes();
  std::string data;
  const bool answered = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                            static_cast<ssize_t>(request.size()) &&
                        ReadCheckAnswer(fd, data);
  ::close(fd);
  // The gRPC message prefix, then field 1 (status) = SERVING (1).
  return answered && data.size() == 7 && data.compare(5, 2, "\x08\x01") == 0;
}

bool BareGet(const std::string& url) {
  const bool tls = url.rfind("https://", 0) == 0;
  const std::string rest = url.substr(tls ? 8 : 7);
  const size_t slash = rest.find('/');
  const std::string authority = rest.substr(0, slash), path = rest.substr(slash);
  const int fd = Connect(authority);
  if (fd < 0) return false;
  const std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nAccept: */*\r\n\r\n", path, authority);
  char head[4096];
  int got = 0;
  if (!tls) {
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      // Only one read is made, for the status line at the start of the answer; the rest is left
      // unread.
      got = static_cast<int>(::recv(fd, head, sizeof head, 0));
    }
  } else {
    SSL* ssl = SSL_new(ClientContext());
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) == 1 && SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
      // A single SSL_read after the handshake, like the single recv above.
      got = SSL_read(ssl, head, sizeof head);
    }
    SSL_free(ssl);
  }
  ::close(fd);
  // The status code sits at bytes 9 to 11 of "HTTP/1.1 200 OK", after the 9 bytes "HTTP/1.1 ", so
  // at least 12 bytes must have arrived. A failed read leaves got at 0 or below.
  return got >= 12 && std::string_view(head + 9, 3) == "200";
}

bool BareHealthCheck(const std::string& target) {
  using namespace std::chrono_literals;
  auto channel = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  // The channel must connect within 5 seconds before the Check is made, so a server that is down
  // fails here.
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + 5s)) return false;
  return CheckOn(channel);
}

// There is no WaitForConnected here: the socket is connected already, and CheckOn's wait-for-ready
// covers the channel's set-up.
bool FdChannelHealthCheck(const std::string& target) {
  const int fd = Connect(target);
  if (fd < 0) return false;
  return CheckOn(grpc::CreateInsecureChannelFromFd(target, fd));  // the channel owns the socket
}

}  // namespace qnh::bench
