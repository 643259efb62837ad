#include "metrics/process_stats.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_descriptor.h"

namespace qnh::metrics {
namespace {

// A small /proc file whole; what lies past `limit` bytes is not read.
Result<std::string> ReadProcFile(const char* path, size_t limit) {
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Error::FromErrno(std::string("open ") + path);
  std::string text(limit, '\0');
  size_t used = 0;
  while (used < limit) {
    ssize_t n = ::read(fd.get(), text.data() + used, limit - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::FromErrno(std::string("read ") + path);
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  text.resize(used);
  return text;
}

uint64_t ParseNumber(std::string_view text) {
  uint64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// The fields of /proc/self/stat after the command name, which may itself
// hold blanks and parentheses: the first is field 3, the state.
std::vector<std::string_view> StatFields(std::string_view stat) {
  std::vector<std::string_view> fields;
  size_t pos = stat.rfind(')');
  if (pos == std::string_view::npos) return fields;
  for (pos = stat.find_first_not_of(' ', pos + 1); pos < stat.size(); pos = stat.find_first_not_of(' ', pos)) {
    size_t end = std::min(stat.find(' ', pos), stat.size());
    fields.push_back(stat.substr(pos, end - pos));
    pos = end;
  }
  return fields;
}

// Seconds since the epoch at which the system booted: "btime" in /proc/stat.
double BootTime() {
  static const double boot = [] {
    Result<std::string> stat = ReadProcFile("/proc/stat", 64 << 10);
    if (!stat.ok()) return 0.0;
    size_t at = stat.value().find("\nbtime ");
    return at == std::string::npos ? 0.0
                                   : static_cast<double>(ParseNumber(std::string_view(stat.value()).substr(at + 7)));
  }();
  return boot;
}

// Descriptors open now, not counting the one that lists them.
Result<uint64_t> CountOpenFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return Error::FromErrno("open /proc/self/fd");
  uint64_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count > 0 ? count - 1 : 0;
}

}  // namespace

Result<ProcessStats> ReadProcessStats() {
  Result<std::string> stat = ReadProcFile("/proc/self/stat", 4096);
  if (!stat.ok()) return stat.error();
  std::vector<std::string_view> f = StatFields(stat.value());
  // Field n of proc(5) is f[n - 3]: utime 14, stime 15, num_threads 20,
  // starttime 22, vsize 23, rss 24.
  if (f.size() < 22) return Error::New("read /proc/self/stat: too few fields");
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  ProcessStats s;
  s.cpu_seconds = static_cast<double>(ParseNumber(f[11]) + ParseNumber(f[12])) / ticks;
  s.threads = ParseNumber(f[17]);
  s.start_time = BootTime() + static_cast<double>(ParseNumber(f[19])) / ticks;
  s.virtual_bytes = ParseNumber(f[20]);
  s.resident_bytes = ParseNumber(f[21]) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  Result<uint64_t> fds = CountOpenFds();
  if (!fds.ok()) return fds.error();
  s.open_fds = fds.value();
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) s.max_fds = limit.rlim_cur;
  return s;
}

}  // namespace qnh::metrics
