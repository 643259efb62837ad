#include "bare_exchanges.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include <curl/curl.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/grpcpp.h>

#include <fmt/format.h>

#include "grpc/health/v1/health.grpc.pb.h"

namespace qnh::bench {
namespace {

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

constexpr std::string_view kUnix = "unix://";

// A blocking connect to "unix://<path>" or "<IPv4>:<port>"; -1 on failure.
int Connect(const std::string& target) {
  if (target.rfind(kUnix, 0) == 0) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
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

// What the libcurl exchange collects: the body and the grpc-status, from the headers or the trailers.
struct CurlAnswer {
  std::string body;
  int grpc_status = -1;
};

size_t CollectBody(char* data, size_t size, size_t count, void* user) {
  static_cast<CurlAnswer*>(user)->body.append(data, size * count);
  return size * count;
}

size_t CollectStatus(char* data, size_t size, size_t count, void* user) {
  const std::string_view line(data, size * count);
  constexpr std::string_view kStatus = "grpc-status:";
  if (line.substr(0, kStatus.size()) == kStatus) static_cast<CurlAnswer*>(user)->grpc_status = std::atoi(data + kStatus.size());
  return size * count;
}

}  // namespace

bool BareGet(const std::string& url) {
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Discard);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  long status = 0;
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  return status == 200;
}

bool BareHealthCheck(const std::string& target) {
  using namespace std::chrono_literals;
  auto channel = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + 5s)) return false;
  return CheckOn(channel);
}

bool FdChannelHealthCheck(const std::string& target) {
  const int fd = Connect(target);
  if (fd < 0) return false;
  return CheckOn(grpc::CreateInsecureChannelFromFd(target, fd));  // the channel owns the socket
}

bool CurlHealthCheck(const std::string& target) {
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "content-type: application/grpc");
  headers = curl_slist_append(headers, "te: trailers");
  static const char kEmptyRequest[5] = {0, 0, 0, 0, 0};
  CurlAnswer answer;
  const bool over_unix = target.rfind(kUnix, 0) == 0;
  const std::string url =
      fmt::format("http://{}/grpc.health.v1.Health/Check", over_unix ? std::string("localhost") : target);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  if (over_unix) curl_easy_setopt(curl, CURLOPT_UNIX_SOCKET_PATH, target.c_str() + kUnix.size());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE});
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, kEmptyRequest);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, long{sizeof kEmptyRequest});
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &CollectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &CollectStatus);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
  const CURLcode rc = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
  grpc::health::v1::HealthCheckResponse response;
  return rc == CURLE_OK && answer.grpc_status == 0 && answer.body.size() >= 5 &&
         response.ParseFromArray(answer.body.data() + 5, static_cast<int>(answer.body.size() - 5)) &&
         response.status() == grpc::health::v1::HealthCheckResponse::SERVING;
}

}  // namespace qnh::bench
