#include "node_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <google/protobuf/util/json_util.h>
#include <grpcpp/generic/generic_stub.h>

namespace qnh::e2e {
namespace {

// Executable paths taken from compile definitions; each is used as the first argument of a child
// process.
const std::string kDaemon = QNH_DAEMON;
const std::string kStandin = QNH_STANDIN;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A loopback port that was free a moment ago.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // sin_port stays 0 from the value-initialisation, so bind lets the kernel choose the port that
  // getsockname then reports.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Counts overlapping matches, because the search resumes one byte after the last hit; for example,
// "aa" occurs twice in "aaa".
int Occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

StandinNode::StandinNode() : process_({kStandin, "--dir", dir_.path()}) {
  if (!process_.WaitForStdout("stand-in node ready", std::chrono::seconds(20))) {
    throw std::runtime_error("stand-in node did not start: " + process_.Stderr());
  }
}

void StandinNode::Switch(const std::string& component, const std::string& mode) {
  std::string done = "applied " + component + " " + mode + "\n";
  // Counting before the write keeps an earlier identical switch from passing the wait: if the same
  // switch was applied once, before is 1 and the loop waits for a second line.
  int before = Occurrences(process_.Stdout(), done);
  // The temporary stream is flushed and closed at the end of this statement, so the whole line is
  // in the file before polling starts.
  std::ofstream(dir_.path() + "/control") << component << " " << mode << "\n";
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Occurrences(process_.Stdout(), done) == before) {
    if (std::chrono::steady_clock::now() > until) throw std::runtime_error("switch not applied: " + done);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Reads the file again on every call, so it always shows the file as it is now.
std::string StandinNode::ConfigYaml() const { return ReadFile(dir_.path() + "/node.yaml"); }

Daemon::Daemon(const StandinNode& node, const std::string& extra) {
  address_ = "127.0.0.1:" + std::to_string(FreePort());
  std::string config = node.ConfigYaml() +
                       "log:\n  use_stdout: true\n  debug: true\n"
                       "server:\n  ip: 127.0.0.1\n  port: " + address_.substr(address_.find(':') + 1) +
                       "\n  protocol: tcp\n"
                       "http_healthzcheck:\n  http_timeout: 2\n  dial_timeout: 1\n  check_attempts: 1\n"
                       "  check_interval: 1\n"
                       "grpc_healthzcheck:\n  grpc_dial_deadline: 1\n  grpc_deadline: 2\n" +
                       extra;
  std::string path = dir_.WriteFile("quor-node-health.yaml", config);
  process_ = std::make_unique<testing::ChildProcess>(std::vector<std::string>{kDaemon, "--config", path});
  // Ready once it accepts connections: records may go nowhere.
  if (!Channel()->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(20))) {
    throw std::runtime_error("daemon did not start: " + process_->Stdout() + process_->Stderr());
  }
}

// A new channel is created on each call; nothing is cached.
std::shared_ptr<grpc::Channel> Daemon::Channel() const {
  return grpc::CreateChannel(address_, grpc::InsecureChannelCredentials());
}

// Takes a snapshot of stdout at the moment of the call. Any line that is not a JSON object throws,
// so the daemon must log only JSON lines.
std::vector<google::protobuf::Struct> Daemon::Records() const {
  std::vector<google::protobuf::Struct> records;
  std::istringstream lines(process_->Stdout());
  for (std::string line; std::getline(lines, line);) {
    google::protobuf::Struct record;
    if (!google::protobuf::util::JsonStringToMessage(line, &record).ok()) {
      throw std::runtime_error("not a JSON record: " + line);
    }
    records.push_back(std::move(record));
  }
  return records;
}

bool Daemon::WaitForRecord(const std::string& msg, std::chrono::milliseconds timeout) const {
  // Matches the JSON text exactly, so it depends on the daemon writing no space after the colon
  // and on msg containing no characters that need escaping.
  return process_->WaitForStdout("\"msg\":\"" + msg + "\"", timeout);
}

// Returns an empty string both for a missing key and for values that are neither numbers nor bools
// nor strings. Numbers are cut to whole values, so 503.0 gives "503" and 2.7 gives "2".
std::string Get(const google::protobuf::Struct& record, const std::string& key) {
  auto it = record.fields().find(key);
  if (it == record.fields().end()) return "";
  const auto& value = it->second;
  if (value.has_number_value()) return std::to_string(static_cast<long long>(value.number_value()));
  if (value.has_bool_value()) return value.bool_value() ? "true" : "false";
  return value.string_value();
}

std::vector<google::protobuf::Struct> WithMessage(const std::vector<google::protobuf::Struct>& records,
                                                  const std::string& msg) {
  std::vector<google::protobuf::Struct> found;
  for (const auto& r : records) {
    if (Get(r, "msg") == msg) found.push_back(r);
  }
  return found;
}

namespace {

// An HTTP/2 frame: 24-bit length, type, flags, 31-bit stream id, payload.
std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
  // The three length bytes are big-endian; a 300-byte payload gives 0x00 0x01 0x2C.
  std::string f;
  f.push_back(static_cast<char>(payload.size() >> 16));
  f.push_back(static_cast<char>(payload.size() >> 8));
  f.push_back(static_cast<char>(payload.size()));
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(flags));
  for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<char>(stream >> shift));
  return f + payload;
}

// An HPACK literal header field without indexing, names and values short.
std::string Header(const std::string& name, const std::string& value) {
  // The leading zero byte marks a literal without indexing with a new name. Each length goes in a
  // single byte with the Huffman bit clear, so names and values must stay under 127 bytes.
  return std::string(1, '\0') + static_cast<char>(name.size()) + name + static_cast<char>(value.size()) + value;
}

}  // namespace

void SendCancelledCall(const std::string& address, const std::string& method, const std::string& request) {
  constexpr uint8_t kData = 0x0, kHeaders = 0x1, kRstStream = 0x3, kSettings = 0x4;
  constexpr uint8_t kEndStream = 0x1, kEndHeaders = 0x4;
  std::string headers = Header(":method", "POST") + Header(":scheme", "http") + Header(":path", method) +
                        Header(":authority", address) + Header("content-type", "application/grpc") +
                        Header("te", "trailers");
  // The gRPC message prefix is a flag byte followed by a 4-byte big-endian length; a 5-byte
  // request gives 00 00 00 00 05.
  std::string message = std::string(1, '\0');  // not compressed
  for (int shift = 24; shift >= 0; shift -= 8) message.push_back(static_cast<char>(request.size() >> shift));
  message += request;
  // The client preface, an empty SETTINGS frame, the headers, the body with END_STREAM and the
  // RST_STREAM on stream 1 go out in one write, so the server receives the cancellation together
  // with the request.
  std::string bytes = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + Frame(kSettings, 0, 0, "") +
                      Frame(kHeaders, kEndHeaders, 1, headers) + Frame(kData, kEndStream, 1, message) +
                      Frame(kRstStream, 0, 1, std::string("\0\0\0\x08", 4));  // CANCEL

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(address.find(':') + 1))));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    ::close(fd);
    throw std::runtime_error("cannot send the cancelled call");
  }
  // Read what the server says (its settings) until it has had a moment.
  timeval wait{0, 300000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char buf[4096];
  // Ends when read returns 0 because the server closed, or -1 because the 300 ms receive timeout
  // passed.
  while (::read(fd, buf, sizeof buf) > 0) {
  }
  ::close(fd);
}

RawAnswer CallRaw(const std::shared_ptr<grpc::Channel>& channel, const std::string& method,
                  const std::string& request, std::chrono::seconds deadline) {
  // The request bytes are sent as they are, with no serialisation, so the tests can send bodies
  // that are not valid protobuf.
  grpc::GenericStub stub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + deadline);
  grpc::Slice slice(request);
  grpc::ByteBuffer send(&slice, 1), received;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  RawAnswer answer;
  // The callback runs on a gRPC thread and writes into locals of this function by reference. The
  // wait below keeps those locals alive until the callback has run.
  stub.UnaryCall(&context, method, grpc::StubOptions(), &send, &received, [&](grpc::Status status) {
    std::lock_guard lock(mu);
    answer.status = std::move(status);
    done = true;
    cv.notify_one();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return done; });
  // The body is filled only on success; a failed call keeps an empty body.
  if (answer.status.ok()) {
    std::vector<grpc::Slice> slices;
    (void)received.Dump(&slices);
    for (const auto& s : slices) answer.body.append(reinterpret_cast<const char*>(s.begin()), s.size());
  }
  return answer;
}

}  // namespace qnh::e2e
