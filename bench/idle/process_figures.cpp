/*
 * Reads per-thread counters and memory mappings from /proc to produce benchmark figures.
 * IdleWindow keeps, per process and thread id, the counters from the first and the latest Sample.
 * Result turns the differences into rates, so they stay zero until Sample has run at both ends of
 * the window. ReadMemory adds each smaps mapping's RSS and PSS to a group chosen from its path.
 * FloorMiB runs a binary with --version and reports that child's peak resident size.
 */
#include "process_figures.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qnh::bench {
namespace {

namespace fs = std::filesystem;

std::string ReadText(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The value of "<key>:" in a /proc status file.
uint64_t StatusField(const std::string& status, const std::string& key) {
  const size_t at = status.find(key + ":");
  // A missing key gives 0. stoull skips the whitespace after the colon and stops at the first
  // non-digit, so "voluntary_ctxt_switches:\t42\n" gives 42.
  return at == std::string::npos ? 0 : std::stoull(status.substr(at + key.size() + 1));
}

// The group a mapping's resident pages count in.
std::string Group(const std::string& path, const std::string& program) {
  if (path == program) return "program";
  if (path == "[heap]") return "heap";
  // An empty path means an anonymous mapping.
  if (path.empty() || path == "[stack]" || path.starts_with("[anon")) return "stacks and other anonymous";
  const std::string name = fs::path(path).filename().string();
  const size_t so = name.find(".so");
  // For example, "libssl.so.3" becomes "libssl".
  if (name.starts_with("lib") && so != std::string::npos) return name.substr(0, so);
  return "other";
}

}  // namespace

IdleWindow::IdleWindow(std::vector<pid_t> pids) : pids_(std::move(pids)), threads_(pids_.size()) {}

void IdleWindow::Sample() {
  for (size_t p = 0; p < pids_.size(); ++p) {
    // The flag is cleared first, so any thread not found again in this pass counts as ended in
    // Result.
    for (auto& [tid, seen] : threads_[p]) seen.in_last_sample = false;
    std::error_code ec;
    // The error_code overload means a vanished process gives an empty loop instead of an
    // exception.
    for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pids_[p]) / "task", ec)) {
      Counters now;
      now.name = ReadText(task.path() / "comm");
      if (now.name.empty()) continue;  // ended meanwhile
      now.name.pop_back();             // the newline
      const std::string status = ReadText(task.path() / "status");
      now.switches = StatusField(status, "voluntary_ctxt_switches");
      std::istringstream(ReadText(task.path() / "schedstat")) >> now.cpu_ns;
      const pid_t tid = std::stoi(task.path().filename().string());
      // try_emplace keeps an existing entry, so `first` is fixed by a thread's first sample and
      // only `last` moves after that.
      auto [it, fresh] = threads_[p].try_emplace(tid, Seen{now, now, true});
      it->second.last = now;
      it->second.in_last_sample = true;
    }
  }
}

std::vector<IdleWindow::Figures> IdleWindow::Result(double seconds) const {
  std::vector<Figures> figures(pids_.size());
  for (size_t p = 0; p < pids_.size(); ++p) {
    Figures& f = figures[p];
    uint64_t cpu_ns = 0;
    for (const auto& [tid, seen] : threads_[p]) {
      // For example, 30 switches over 10 s gives 3.0. Threads that share a name add into one
      // entry.
      const double switches = static_cast<double>(seen.last.switches - seen.first.switches) / seconds;
      f.switches_per_second[seen.first.name] += switches;
      f.all_switches_per_second += switches;
      cpu_ns += seen.last.cpu_ns - seen.first.cpu_ns;
      if (!seen.in_last_sample) ++f.threads_ended;
    }
    // For example, 50,000,000 ns over 30 s is 50 ms, times 60/30, so 100 ms per minute.
    f.cpu_ms_per_minute = static_cast<double>(cpu_ns) / 1e6 * 60 / seconds;
  }
  return figures;
}

Memory ReadMemory(pid_t pid, const std::string& program) {
  // canonical resolves symlinks so the path matches the one smaps shows. It throws if the file is
  // missing.
  const std::string binary = fs::canonical(program).string();
  Memory memory;
  std::istringstream smaps(ReadText("/proc/" + std::to_string(pid) + "/smaps"));
  std::string group;
  double rss = 0, pss = 0;
  // Runs at a mapping's Anonymous line, which smaps prints after that mapping's Rss and Pss.
  // Anonymous pages go fully into both RSS and PSS, and file-backed takes the remainder.
  auto account = [&](double anonymous) {
    Resident& g = memory.groups[group];
    g.rss += rss;
    g.pss += pss;
    memory.total.rss += rss;
    memory.total.pss += pss;
    memory.anonymous.rss += anonymous;
    memory.anonymous.pss += anonymous;
    memory.file_backed.rss += rss - anonymous;
    memory.file_backed.pss += pss - anonymous;
  };
  for (std::string line; std::getline(smaps, line);) {
    std::istringstream fields(line);
    std::string first;
    fields >> first;
    // A header starts with an address range such as "7f00-7f10", with no trailing colon. Field
    // lines start with a name such as "Rss:".
    if (first.find('-') != std::string::npos && first.back() != ':') {  // a mapping's header line
      std::string perms, offset, device, inode, path;
      fields >> perms >> offset >> device >> inode;
      std::getline(fields >> std::ws, path);
      group = Group(path, binary);
    } else if (first == "Rss:") {
      fields >> rss;
      // smaps reports kB, so dividing by 1024 gives MiB.
      rss /= 1024;
    } else if (first == "Pss:") {
      fields >> pss;
      pss /= 1024;
    } else if (first == "Anonymous:") {
      double anonymous = 0;
      fields >> anonymous;
      account(anonymous / 1024);
    }
  }
  return memory;
}

double FloorMiB(const std::string& binary) {
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // The child's stdout goes to /dev/null. If exec fails, the child exits with 127.
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDOUT_FILENO);
    ::execl(binary.c_str(), binary.c_str(), "--version", nullptr);
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  // On Linux ru_maxrss is in kilobytes, and here it covers this child alone.
  return static_cast<double>(usage.ru_maxrss) / 1024;
}

}  // namespace qnh::bench
