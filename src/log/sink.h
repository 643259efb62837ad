// Destinations of log records: the standard streams, files opened for
// append, and memory (tests). Each receives whole records, one write each.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file_descriptor.h"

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

// A file descriptor: a standard stream (borrowed, never closed) or an
// opened file (closed with the sink). `name` stands for it in errors.
class FdSink : public Sink {
 public:
  FdSink(int borrowed, std::string_view name) : fd_(borrowed), write_call_(WriteCall(name)) {}
  FdSink(qnh::UniqueFd owned, std::string_view name)
      : owned_(std::move(owned)), fd_(owned_.get()), write_call_(WriteCall(name)) {}

  qnh::Error Write(std::string_view bytes) override;
  void Sync() override;

 private:
  static std::string WriteCall(std::string_view name) { return "write " + std::string(name); }

  qnh::UniqueFd owned_;
  int fd_;
  std::string write_call_;  // "write <name>", made once rather than with every failure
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
