// Destinations of log records: the standard streams, files opened for
// append, and memory (tests). Each receives whole records, one write each.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"

namespace qnh::log::detail {

class Sink {
 public:
  virtual ~Sink() = default;
  // Writes `bytes` whole; the error names the destination and the failure.
  virtual qnh::Error Write(std::string_view bytes) = 0;
  // Flushes to stable storage where that means something; failures ignored.
  virtual void Sync() {}
};

using Sinks = std::vector<std::unique_ptr<Sink>>;

// A file descriptor: the standard streams (never closed) or an opened file
// (closed with the sink).
class FdSink : public Sink {
 public:
  FdSink(int fd, bool owned, std::string name) : fd_(fd), owned_(owned), name_(std::move(name)) {}
  ~FdSink() override;
  FdSink(const FdSink&) = delete;
  FdSink& operator=(const FdSink&) = delete;

  qnh::Error Write(std::string_view bytes) override;
  void Sync() override;

 private:
  int fd_;
  bool owned_;
  std::string name_;
};

// Records kept in memory, for tests and benchmarks.
class MemorySink : public Sink {
 public:
  qnh::Error Write(std::string_view bytes) override;
  std::string Contents() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::string contents_;
};

// Opens a file for append, creating it with mode 0666 less the umask.
// The error reads "open <path>: <reason>".
qnh::Result<std::unique_ptr<Sink>> OpenFileSink(const std::string& path);

}  // namespace qnh::log::detail
