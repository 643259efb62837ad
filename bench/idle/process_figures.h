// What a running process costs, read from /proc without waking it: the
// context switches and CPU time of each of its threads, by thread name,
// and its resident memory by kind and by mapping.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qnh::bench {

// Samples the threads of processes while they idle and tells, per process,
// what each thread name did between its first and its last sample (a
// thread that ended meanwhile counts up to its last sample).
class IdleWindow {
 public:
  struct Figures {
    std::map<std::string, double> switches_per_second;  // by thread name
    double all_switches_per_second = 0;
    double cpu_ms_per_minute = 0;
    int threads_ended = 0;
  };

  explicit IdleWindow(std::vector<pid_t> pids);
  // One sample of every thread of every process.
  void Sample();
  // What each process did over `seconds` since the first sample.
  std::vector<Figures> Result(double seconds) const;

 private:
  struct Counters {
    std::string name;
    uint64_t switches = 0;  // voluntary and involuntary
    uint64_t cpu_ns = 0;
  };
  struct Seen {
    Counters first, last;
    bool in_last_sample = false;
  };

  std::vector<pid_t> pids_;
  std::vector<std::map<pid_t, Seen>> threads_;  // per process, by thread id
};

// Resident memory in MiB, as RSS and PSS.
struct Resident {
  double rss = 0;
  double pss = 0;
};

struct Memory {
  Resident total, anonymous, file_backed;
  // "program" (its file's mappings), each library by name ("libcrypto"),
  // "heap", "stacks and other anonymous" (thread stacks, malloc arenas,
  // gRPC's own), "other".
  std::map<std::string, Resident> groups;
};

// From /proc/<pid>/smaps; `program` is the path of the process's binary.
// Anonymous pages count as unshared (their PSS is their RSS).
Memory ReadMemory(pid_t pid, const std::string& program);

// The peak resident memory, in MiB, of `binary --version`: the program
// loaded and initialised, doing nothing.
double FloorMiB(const std::string& binary);

}  // namespace qnh::bench
