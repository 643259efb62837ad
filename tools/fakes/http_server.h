// A stand-in HTTP/1.1 component on loopback, for tests, benchmarks and the
// stand-in node.
//
// `HTTPServer` listens on 127.0.0.1 at a port of its own choosing, in plain
// text or behind TLS, and answers each path as told while it runs: a status
// (with an optional body), a scripted sequence of replies, headers followed by
// a body that breaks off or stalls, or silence. Unknown paths get 404.
// Connections are kept alive between requests. Every connection ends when the
// server stops, so a silent reply never wedges its client for longer than the
// server lives. The destructor stops it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace qnh::fakes {

// One reply to one request.
struct HTTPReply {
  enum class Kind {
    kAnswer,     // status and body, complete
    kBreakBody,  // status, a Content-Length beyond the body sent, then the connection closes
    kStallBody,  // as kBreakBody, but the connection then stays open and silent
    kHang,       // the request is read and never answered
  };
  Kind kind = Kind::kAnswer;
  int status = 200;
  std::string body;
};

class HTTPServer {
 public:
  struct Options {
    // Both set: TLS with this certificate (chain) and key, PEM; they may name one file.
    std::string cert_file;
    std::string key_file;
  };

  // Listens on 127.0.0.1 at a free port and starts serving.
  static Result<std::unique_ptr<HTTPServer>> Start(const Options& options = {});
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  uint16_t port() const { return port_; }
  // "127.0.0.1:<port>", as a component address is configured.
  std::string address() const;

  // Replies in turn to the requests for `path`; the last reply then repeats.
  void Script(const std::string& path, std::vector<HTTPReply> replies);
  void Answer(const std::string& path, int status, std::string body = "");
  void Hang(const std::string& path);

  // Stops listening: new connections are refused; open ones carry on.
  void Refuse();

  // How many requests for `path` have been read so far.
  int Requests(const std::string& path) const;
  // How many connections have been accepted so far.
  int Connections() const;

 private:
  class Impl;
  HTTPServer(std::unique_ptr<Impl> impl, uint16_t port);

  std::unique_ptr<Impl> impl_;
  uint16_t port_;
};

}  // namespace qnh::fakes
