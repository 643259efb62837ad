// Peers that hold the daemon's connections instead of making progress, on
// the raw HTTP/2 client, for the stress tests and the load harness: each
// runs on a thread of its own until destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/h2_client.h"

namespace qnh::testing::h2 {

// `per_source` connections from each of `sources`, each with one Check
// sent on a connection whose streams' windows are 0: the answer can never
// be written, so the call never ends. The constructor opens them all; the
// thread then opens a new one for each the daemon closes.
class ZeroWindowPins {
 public:
  ZeroWindowPins(int port, const std::vector<std::string>& sources, size_t per_source);
  ~ZeroWindowPins();
  ZeroWindowPins(const ZeroWindowPins&) = delete;
  ZeroWindowPins& operator=(const ZeroWindowPins&) = delete;

  // Connections opened so far, the first ones included.
  size_t opened() const { return opened_.load(); }
  // The connections the daemon had not closed at the thread's last look
  // (every 20 ms).
  size_t held() const { return held_.load(); }

 private:
  struct Slot {
    std::string source;
    std::unique_ptr<Connection> conn;
  };
  void Pin(Slot& slot);

  const int port_;
  std::vector<Slot> slots_;
  std::atomic<size_t> opened_{0};
  std::atomic<size_t> held_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// New connections that send `opening` (by default the preface and
// SETTINGS; "" sends nothing) and then nothing, from `sources` in turn, as
// fast as `threads` threads can open them; each thread keeps its newest
// `held` open and closes the older ones.
class ConnectionChurn {
 public:
  ConnectionChurn(int port, std::vector<std::string> sources, int threads, size_t held,
                  std::string opening = ClientOpening());
  ~ConnectionChurn();
  ConnectionChurn(const ConnectionChurn&) = delete;
  ConnectionChurn& operator=(const ConnectionChurn&) = delete;

  size_t opened() const { return opened_.load(); }
  // Connections opened a second since the start.
  double Rate() const;

 private:
  const std::vector<std::string> sources_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::atomic<size_t> next_{0};
  std::atomic<size_t> opened_{0};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// "127.0.<a>.<b>" for `count` addresses from 127.0.<first/256>.<first%256>
// on, skipping the .0 and .255 of each /24.
std::vector<std::string> LoopbackSources(size_t first, size_t count);

}  // namespace qnh::testing::h2
