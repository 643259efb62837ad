/*
 * Holds many HTTP/2 connections to the daemon from several loopback source addresses.
 * ZeroWindowPins keeps one slot per connection; its single thread revisits every slot every 20 ms,
 * counts those still open and reopens the rest. ConnectionChurn's threads open connections in a
 * loop, taking source addresses in turn through a shared atomic counter. The counters and stop
 * flags are atomics because the test reads or sets them from its own thread while the workers run.
 */
#include "support/h2_attackers.h"

#include <deque>
#include <stdexcept>
#include <utility>

namespace qnh::testing::h2 {
namespace {

using std::chrono::milliseconds;

constexpr std::string_view kCheck = "/grpc.health.v1.Health/Check";

}  // namespace

ZeroWindowPins::ZeroWindowPins(int port, const std::vector<std::string>& sources, size_t per_source) : port_(port) {
  for (const std::string& source : sources) {
    for (size_t i = 0; i < per_source; ++i) slots_.push_back({source, nullptr});
  }
  for (Slot& slot : slots_) Pin(slot);
  thread_ = std::thread([this] {
    while (!stop_) {
      size_t held = 0;
      for (Slot& slot : slots_) {
        if (stop_) break;
        // A zero timeout only looks at what has already arrived. It also answers the daemon's
        // SETTINGS and PINGs, and false means the connection is still open.
        if (slot.conn && !slot.conn->AwaitClose(milliseconds(0))) {
          ++held;
        } else {
          Pin(slot);
        }
      }
      held_ = held;
      std::this_thread::sleep_for(milliseconds(20));
    }
  });
}

ZeroWindowPins::~ZeroWindowPins() {
  stop_ = true;
  thread_.join();
}

void ZeroWindowPins::Pin(Slot& slot) {
  slot.conn.reset();
  try {
    // An initial stream window of 0 means the daemon can never send the answer's DATA.
    auto conn = std::make_unique<Connection>(port_, slot.source, ClientOpening(0));
    if (conn->Send(UnaryCall(1, kCheck, ""))) slot.conn = std::move(conn);
    // This counts each connection that was made, even one whose Check could not be sent.
    ++opened_;
  } catch (const std::runtime_error&) {
    // Refused before connecting: the next round tries again.
  }
}

ConnectionChurn::ConnectionChurn(int port, std::vector<std::string> sources, int threads, size_t held,
                                 std::string opening)
    : sources_(std::move(sources)) {
  for (int t = 0; t < threads; ++t) {
    threads_.emplace_back([this, port, held, opening] {
      std::deque<std::unique_ptr<Connection>> mine;
      while (!stop_) {
        // The shared counter spreads all threads over the sources in turn.
        const std::string& source = sources_[next_++ % sources_.size()];
        try {
          mine.push_back(std::make_unique<Connection>(port, source, opening));
          ++opened_;
        } catch (const std::runtime_error&) {
          std::this_thread::sleep_for(milliseconds(1));  // the backlog is full for a moment
        }
        // Dropping the front closes the oldest connection.
        if (mine.size() > held) mine.pop_front();
      }
    });
  }
}

ConnectionChurn::~ConnectionChurn() {
  stop_ = true;
  for (std::thread& t : threads_) t.join();
}

double ConnectionChurn::Rate() const {
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  return seconds > 0 ? static_cast<double>(opened_.load()) / seconds : 0;
}

std::vector<std::string> LoopbackSources(size_t first, size_t count) {
  std::vector<std::string> sources;
  for (size_t n = first; sources.size() < count; ++n) {
    if (n % 256 == 0 || n % 256 == 255) continue;
    sources.push_back("127.0." + std::to_string(n / 256) + "." + std::to_string(n % 256));
  }
  return sources;
}

}  // namespace qnh::testing::h2
