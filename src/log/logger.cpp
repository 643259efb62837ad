/*
 * Builds each log record as one JSON line and hands it to the core's destinations. BeginRecord
 * samples the record and writes its level, time, caller, message and the logger's context fields;
 * the header's Write then appends the call's own fields, and FinishRecord closes the object and
 * writes it to every record sink under records_mu. Write failures become one line for the error
 * sinks, written under errors_mu only after records_mu is released. Loggers made by With... share
 * the Core and differ only in their Backend's context text, and ReopenFile swaps the file handle
 * of both lists.
 */
#include "log/logger.h"

#include <unistd.h>

#include <fmt/format.h>

#include <climits>
#include <ctime>

#include "log/backend.h"
#include "log/destinations.h"

namespace qnh::log {
namespace detail {
namespace {

// The syslog priority of each level, for the journal.
constexpr Priority kPriorities[] = {7, 6, 4, 3, 2};

// Indexed by the Level's integer value, as kPriorities is, so both must keep the order of Level
// from debug to fatal; each head leaves the timestamp's quotation mark open for AppendRecordTime.
constexpr std::string_view kRecordHeads[] = {
    R"({"level":"debug","ts":")", R"({"level":"info","ts":")", R"({"level":"warn","ts":")",
    R"({"level":"error","ts":")", R"({"level":"fatal","ts":")",
};

int64_t WallClockNanoseconds() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  // Nanoseconds since the Unix epoch, the unit of every record's time and of the sampler's
  // windows.
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Records of one second share everything but the milliseconds, so each
// thread formats its current second once instead of asking for the local
// time of every record.
struct SecondCache {
  // The three millisecond digits sit at offsets 20 to 22 of the cached text; each record
  // overwrites only those and copies the rest, the zone offset included, unchanged.
  static constexpr size_t kMillisecondsAt = 20;  // "2024-03-01T12:30:45." comes first
  // No record time maps to this second, so the first record of each thread always formats its
  // second.
  int64_t second = LLONG_MIN;
  Buffer formatted;  // the second's timestamp with ".000"
};

void AppendRecordTime(Buffer& out, int64_t now) {
  thread_local SecondCache cache;
  // Floor division, where C++ division truncates toward zero: now = -1 gives (0) / 1e9 - 1 = -1,
  // so the record falls in second -1 with 999 milliseconds rather than in second 0.
  const int64_t second = now >= 0 ? now / 1'000'000'000 : (now + 1) / 1'000'000'000 - 1;
  if (second != cache.second) {
    cache.second = second;
    cache.formatted.clear();
    // The offset is asked for this second, so a change of local offset shows from the next second
    // formatted; the time passed has no fraction, which is what leaves ".000" in the cache.
    AppendTimestamp(cache.formatted, second * 1'000'000'000, LocalUtcOffset(second));
  }
  const char* formatted = cache.formatted.data();
  // Always 0 to 999 thanks to the floor above; for now = 1'700'000'000'123'456'789 it is 123.
  const int64_t milliseconds = (now - second * 1'000'000'000) / 1'000'000;
  out.append(formatted, formatted + SecondCache::kMillisecondsAt);
  const char digits[] = {static_cast<char>('0' + milliseconds / 100), static_cast<char>('0' + milliseconds / 10 % 10),
                         static_cast<char>('0' + milliseconds % 10)};
  out.append(digits, digits + 3);
  out.append(formatted + SecondCache::kMillisecondsAt + 3, formatted + cache.formatted.size());
}

// "dir/file.cpp": the file's last directory and its name.
std::string_view CallerPath(std::string_view path) {
  // For "src/log/logger.cpp", last is 7 and before is 3, giving "log/logger.cpp"; a path with one
  // slash comes back whole.
  const size_t last = path.rfind('/');
  // Returning at a leading slash keeps last - 1 from being taken of zero.
  if (last == std::string_view::npos || last == 0) return path;
  const size_t before = path.rfind('/', last - 1);
  return before == std::string_view::npos ? path : path.substr(before + 1);
}

// "2024-03-01 12:30:45.123456789 +0100 CET", for write-failure lines.
std::string LongTime(int64_t now) {
  const time_t seconds = static_cast<time_t>(now / 1'000'000'000);
  struct tm local;
  localtime_r(&seconds, &local);
  char date[32], zone[32];
  strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
  strftime(zone, sizeof zone, "%z %Z", &local);
  // The nanoseconds are printed in full as nine zero-padded digits.
  return fmt::format("{}.{:09d} {}", date, now % 1'000'000'000, zone);
}

// Joins every failure of one record into a single line and writes it to each error sink, syncing
// after each. It runs after records_mu is released, so the two locks are never nested here;
// ReopenFile takes both together.
void ReportWriteFailures(Core& core, int64_t now, const std::vector<qnh::Error>& failures) {
  const std::string line = LongTime(now) + " write error: " + qnh::Error::Join(failures, "; ").text() + "\n";
  std::lock_guard lock(core.errors_mu);
  for (const auto& sink : core.errors) {
    (void)sink->Write(line, kPriorityError);  // nowhere left to report this one
    sink->Sync();
  }
}

}  // namespace

// A field of kind kNone writes nothing, not even its key; every other kind writes its key and then
// its value.
void AppendField(Buffer& out, const Field& field) {
  using Kind = Field::Kind;
  if (field.kind == Kind::kNone) return;
  AppendKey(out, field.key);
  switch (field.kind) {
    // Unreachable after the early return; it keeps the switch covering every kind.
    case Kind::kNone: break;
    case Kind::kString: AppendQuoted(out, field.text); break;
    case Kind::kError: AppendQuoted(out, field.error.text()); break;
    case Kind::kInt: AppendInt(out, field.integer); break;
    case Kind::kUint: AppendUint(out, field.unsigned_integer); break;
    case Kind::kFloat64: AppendFloatValue(out, field.floating); break;
    // The value is narrowed back to float before formatting.
    case Kind::kFloat32: AppendFloatValue(out, static_cast<float>(field.floating)); break;
    case Kind::kBool: out.append(std::string_view(field.flag ? "true" : "false")); break;
    // JSON text is appended as it stands, without quoting or escaping.
    case Kind::kJson: out.append(std::string_view(field.text)); break;
    case Kind::kBinary:
      out.push_back('"');
      AppendBase64(out, field.text);
      out.push_back('"');
      break;
    case Kind::kDuration:
      out.push_back('"');
      AppendDuration(out, field.integer);
      out.push_back('"');
      break;
    case Kind::kTime:
      out.push_back('"');
      AppendTimestamp(out, field.integer, field.utc_offset);
      out.push_back('"');
      break;
  }
}

// Sampling comes before any formatting, so a dropped record costs a hash and a counter update. The
// record is left open after the context fields for the call's fields, and now is handed back so
// FinishRecord's failure line uses the same time.
bool BeginRecord(const Backend& backend, Level level, const Message& msg, Buffer& record, int64_t& now) {
  Core& core = *backend.core;
  now = core.clock ? core.clock() : WallClockNanoseconds();
  const int level_index = static_cast<int>(level);
  // The sampler counts by level and message text only; records that differ just in their fields
  // share a count.
  if (core.sampling && !core.sampler.Allow(level_index, msg.text(), now)) return false;
  record.append(kRecordHeads[level_index]);
  AppendRecordTime(record, now);
  record.append(std::string_view(R"(","caller":")"));
  AppendEscaped(record, CallerPath(msg.where().file_name()));
  record.push_back(':');
  AppendUint(record, msg.where().line());
  record.append(std::string_view(R"(","msg":)"));
  AppendQuoted(record, msg.text());
  // The context was encoded once when the logger was derived and is copied verbatim into every
  // record.
  record.append(std::string_view(backend.context));
  return true;
}

void FinishRecord(const Backend& backend, Level level, Buffer& record, int64_t now) {
  Core& core = *backend.core;
  record.append(std::string_view("}\n"));
  const std::string_view bytes = View(record);
  const Priority priority = kPriorities[static_cast<int>(level)];
  std::vector<qnh::Error> failures;
  {
    // Holding records_mu across all sinks keeps records from different threads from interleaving
    // and keeps ReopenFile from swapping a sink during a write.
    std::lock_guard lock(core.records_mu);
    for (const auto& sink : core.records) {
      if (qnh::Error err = sink->Write(bytes, priority)) failures.push_back(std::move(err));
    }
    // A fatal record is synced because Fatal ends the process right after this returns.
    if (level == Level::kFatal) {
      for (const auto& sink : core.records) sink->Sync();
    }
  }
  // Failures are reported after the lock is released, so a slow error sink never holds up other
  // records.
  if (!failures.empty()) ReportWriteFailures(core, now, failures);
}

void ExitAfterFatal() { _exit(1); }

}  // namespace detail

namespace {
// One above kFatal, so Enabled is false for every level; Fatal still exits because it tests
// backend_ instead.
constexpr Level kWritesNothing = static_cast<Level>(static_cast<int>(Level::kFatal) + 1);
}  // namespace

Logger::Logger() : min_level_(kWritesNothing) {}

Logger::Logger(std::shared_ptr<const detail::Backend> backend, Level min_level)
    : backend_(std::move(backend)), min_level_(min_level) {}

// Returns a copy of this logger when there is nothing to add or no backend. Otherwise it makes a
// new Backend sharing the same Core, with the new fields after this logger's, and keeps this
// logger's minimum level.
Logger Logger::WithEncoded(std::string_view fields) const {
  if (fields.empty() || !backend_) return *this;
  auto derived = std::make_shared<const detail::Backend>(
      detail::Backend{backend_->core, backend_->context + std::string(fields)});
  return Logger(std::move(derived), min_level_);
}

Logger Logger::WithString(std::string_view key, std::string_view value) const {
  detail::Buffer field;
  detail::AppendKey(field, key);
  detail::AppendQuoted(field, value);
  return WithEncoded(detail::View(field));
}

Logger Logger::WithTaskID(std::string_view v) const { return WithString("task_id", v); }
Logger Logger::WithClusterID(std::string_view v) const { return WithString("cluster_id", v); }
Logger Logger::WithRequestID(std::string_view v) const { return WithString("request_id", v); }
Logger Logger::WithProjectID(std::string_view v) const { return WithString("project_id", v); }
Logger Logger::WithNodegroupID(std::string_view v) const { return WithString("nodegroup_id", v); }
// The key written is quors_node_id, not node_id.
Logger Logger::WithNodeID(std::string_view v) const { return WithString("quors_node_id", v); }
Logger Logger::WithDomainID(std::string_view v) const { return WithString("domain_id", v); }
Logger Logger::WithSubject(std::string_view v) const { return WithString("nats_subject", v); }
Logger Logger::WithRegistryID(std::string_view v) const { return WithString("registry_id", v); }
Logger Logger::WithServerID(std::string_view v) const { return WithString("server_id", v); }
Logger Logger::WithNodeHostname(std::string_view v) const { return WithString("node_hostname", v); }
Logger Logger::WithAddonID(std::string_view v) const { return WithString("addon_id", v); }
Logger Logger::WithAddonType(std::string_view v) const { return WithString("addon_type", v); }
Logger Logger::WithAddonVersion(std::string_view v) const { return WithString("addon_version", v); }
Logger Logger::WithNamespace(std::string_view v) const { return WithString("namespace", v); }

qnh::Result<bool> Logger::ReopenFile() const {
  // False when the logger has no backend or the core has no file.
  if (!backend_ || backend_->core->file.empty()) return false;
  detail::Core& core = *backend_->core;
  // Opened as at start, one handle for each list; the old ones close once swapped out.
  qnh::Result<detail::Sinks> records = detail::OpenSinks({core.file});
  if (!records.ok()) return records.error();
  qnh::Result<detail::Sinks> errors = detail::OpenSinks({core.file});
  if (!errors.ok()) return errors.error();
  {
    std::scoped_lock lock(core.records_mu, core.errors_mu);
    // Replaces the last sink of each list, the place this code takes the file's handle to hold.
    // The old handles move into records and errors and close when those go out of scope, after the
    // locks are released.
    std::swap(core.records.back(), records.value().front());
    std::swap(core.errors.back(), errors.value().front());
  }
  return true;
}

qnh::Result<Logger> InitLogger(const InitLoggerOpts& opts) {
  auto destinations = detail::OutputConfig(opts.File, opts.UseStdout);
  if (!destinations.ok()) return destinations.error();
  auto records = detail::OpenSinks(destinations.value().records);
  if (!records.ok()) return records.error();
  auto errors = detail::OpenSinks(destinations.value().errors);
  // Both lists are opened before the core exists, so a failure returns without building a logger.
  if (!errors.ok()) return errors.error();  // `records` closes on the way out
  auto core = std::make_shared<detail::Core>();
  core->min_level = opts.Debug ? Level::kDebug : Level::kInfo;
  core->file = opts.File;
  core->records = std::move(records).value();
  core->errors = std::move(errors).value();
  return detail::LoggerAccess::Make(std::move(core));
}

}  // namespace qnh::log
