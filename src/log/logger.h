// The program's structured logger.
//
// Records are JSON objects, one per line:
//   {"level":"warn","ts":"2024-03-01T12:30:45.123+0100","caller":"probes/http.cpp:42",
//    "msg":"kubelet healthcheck failed","task_id":"t-1","error":"dial: refused"}
// with the context fields of `With...` loggers before the call's own fields.
// `InitLogger` builds the root logger (level, sampling, destinations); every
// logger derived from it shares its destinations, write lock and sampler.
// A `Logger` is a cheap shared handle and safe to use from any thread.
//
//   logger.Error("request failed", log::String("url", url), log::Int("attempt", n),
//                log::NamedError(err));
//   log::Logger per_request = logger.WithTaskID(task_id);
#pragma once

#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include "base/error.h"
#include "log/convert.h"
#include "log/field.h"

namespace qnh::log {

enum class Level { kDebug, kInfo, kWarn, kError, kFatal };

struct InitLoggerOpts {
  std::string File;        // records are appended to this file; empty for none
  bool UseStdout = false;  // records also go to standard output
  bool Debug = false;      // minimum level debug instead of info
};

// A record's message with the call site that wrote it: built implicitly
// from the text argument of a level method, which captures the caller.
class Message {
 public:
  Message(const char* text, std::source_location where = std::source_location::current())
      : text_(text ? text : ""), where_(where) {}
  Message(const std::string& text, std::source_location where = std::source_location::current())
      : text_(text), where_(where) {}
  Message(std::string_view text, std::source_location where = std::source_location::current())
      : text_(text), where_(where) {}

  std::string_view text() const { return text_; }
  const std::source_location& where() const { return where_; }

 private:
  std::string_view text_;
  std::source_location where_;
};

class Logger;

namespace detail {
struct Backend;
struct LoggerAccess;
// Passes the sampler and writes the record's head; false when the record is dropped.
bool BeginRecord(const Backend& backend, Level level, const Message& msg, Buffer& record,
                 int64_t& now);
// Closes the record and writes it to every destination.
void FinishRecord(const Backend& backend, Level level, Buffer& record, int64_t now);
[[noreturn]] void ExitAfterFatal();
}  // namespace detail

class Logger {
 public:
  // A logger that writes nowhere.
  Logger();

  template <typename... Args>
  void Debug(Message msg, Args&&... values) const {
    if (Enabled(Level::kDebug)) Write(Level::kDebug, msg, values...);
  }
  template <typename... Args>
  void Info(Message msg, Args&&... values) const {
    if (Enabled(Level::kInfo)) Write(Level::kInfo, msg, values...);
  }
  template <typename... Args>
  void Warn(Message msg, Args&&... values) const {
    if (Enabled(Level::kWarn)) Write(Level::kWarn, msg, values...);
  }
  template <typename... Args>
  void Error(Message msg, Args&&... values) const {
    if (Enabled(Level::kError)) Write(Level::kError, msg, values...);
  }
  // Writes the record, syncs file destinations and ends the process with
  // status 1 at once: no destructor or exit handler runs.
  template <typename... Args>
  [[noreturn]] void Fatal(Message msg, Args&&... values) const {
    if (backend_) Write(Level::kFatal, msg, values...);
    detail::ExitAfterFatal();
  }

  // A logger whose records carry `values` (converted as for the level
  // methods, encoded once now) after this logger's own context fields.
  template <typename... Args>
  Logger With(Args&&... values) const {
    detail::Buffer fields;
    detail::ValueConverter converter(fields);
    (converter.Add(values), ...);
    return WithEncoded(detail::View(fields));
  }

  // Reopens the log file (InitLoggerOpts::File) for both handles the logger
  // keeps on it, the records' and the write-failure lines': each is opened
  // again by its path as at start (append; created, when missing, with mode
  // 0666 less the umask), and both replace the old ones at once, between
  // two records, so every record reaches one of the two files whole. For
  // log rotation: once the file has been moved away, records go to a new
  // file at its path. True when reopened; false when there is no file. On
  // failure the old handles stay.
  qnh::Result<bool> ReopenFile() const;

  Logger WithTaskID(std::string_view task_id) const;
  Logger WithClusterID(std::string_view cluster_id) const;
  Logger WithRequestID(std::string_view request_id) const;
  Logger WithProjectID(std::string_view project_id) const;
  Logger WithNodegroupID(std::string_view nodegroup_id) const;
  Logger WithNodeID(std::string_view node_id) const;
  Logger WithDomainID(std::string_view domain_id) const;
  Logger WithSubject(std::string_view subject) const;
  Logger WithRegistryID(std::string_view registry_id) const;
  Logger WithServerID(std::string_view server_id) const;
  Logger WithNodeHostname(std::string_view hostname) const;
  Logger WithAddonID(std::string_view addon_id) const;
  Logger WithAddonType(std::string_view addon_type) const;
  Logger WithAddonVersion(std::string_view addon_version) const;
  Logger WithNamespace(std::string_view name) const;

 private:
  friend struct detail::LoggerAccess;
  explicit Logger(std::shared_ptr<const detail::Backend> backend, Level min_level);

  bool Enabled(Level level) const { return level >= min_level_; }

  template <typename... Args>
  void Write(Level level, const Message& msg, const Args&... values) const {
    detail::Buffer record;
    int64_t now = 0;
    if (!detail::BeginRecord(*backend_, level, msg, record, now)) return;
    detail::ValueConverter converter(record);
    (converter.Add(values), ...);
    detail::FinishRecord(*backend_, level, record, now);
  }

  Logger WithEncoded(std::string_view fields) const;
  Logger WithString(std::string_view key, std::string_view value) const;

  std::shared_ptr<const detail::Backend> backend_;
  Level min_level_;  // above fatal when there is no backend
};

// Builds the root logger: minimum level, destinations (standard output
// and/or the file, opened for append) and sampling. A write to a reader
// that went away is reported as a failed write only in a process that
// ignores SIGPIPE, as the program's start-up sets it.
qnh::Result<Logger> InitLogger(const InitLoggerOpts& opts);

}  // namespace qnh::log
