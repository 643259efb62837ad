// Destinations of log records: the standard streams, files opened for
// append, and memory (tests). Each receives whole records, one write each.
// The logger serialises the writes to one sink (each sink is in one list,
// written under that list's lock).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file_descriptor.h"

namespace qnh::log::detail {

// A line's syslog priority: 2 critical (fatal records), 3 error, 4
// warning, 6 info, 7 debug. Only the journal's stream is told it.
using Priority = int;
inline constexpr Priority kPriorityError = 3;

class Sink {
 public:
  virtual ~Sink() = default;
  // Writes `bytes`, one line, whole; the error names the destination and
  // the failure.
  virtual qnh::Error Write(std::string_view bytes, Priority priority) = 0;
  // Flushes to stable storage where that means something; failures ignored.
  virtual void Sync() {}
};

using Sinks = std::vector<std::unique_ptr<Sink>>;

// A file descriptor: a standard stream (borrowed, never closed) or an
// opened file (closed with the sink). `name` stands for it in errors.
// On the journal's stream each line begins with its priority as the
// kernel's "<6>", which the journal takes off and keeps as the entry's
// priority: the entry is the line itself.
class FdSink : public Sink {
 public:
  FdSink(int borrowed, std::string_view name, bool journal_stream = false)
      : fd_(borrowed), journal_stream_(journal_stream), write_call_(WriteCall(name)) {}
  FdSink(qnh::UniqueFd owned, std::string_view name)
      : owned_(std::move(owned)), fd_(owned_.get()), write_call_(WriteCall(name)) {}

  qnh::Error Write(std::string_view bytes, Priority priority) override;
  void Sync() override;

 private:
  static std::string WriteCall(std::string_view name) { return "write " + std::string(name); }

  qnh::UniqueFd owned_;
  int fd_;
  bool journal_stream_ = false;
  std::string prefixed_;  // the journal's line: kept, so that its memory is reused
  std::string write_call_;  // "write <name>", made once rather than with every failure
};

// True when `journal_stream`, the value of $JOURNAL_STREAM ("<device>:<inode>",
// both decimal), names the file whose device and inode are given.
bool NamesJournalStream(std::string_view journal_stream, uint64_t device, uint64_t inode);

// True when `fd` is the journal's stream that $JOURNAL_STREAM names.
bool IsJournalStream(int fd);

// Records kept in memory, for tests and benchmarks.
class MemorySink : public Sink {
 public:
  qnh::Error Write(std::string_view bytes, Priority priority) override;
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
