// A cgroup of its own with a pids limit, for the processes a wrapper
// script moves into it: cgroup v1's pids hierarchy where it is mounted,
// else cgroup v2's root. Needs root.
#pragma once

#include <filesystem>
#include <string>

namespace qnh::testing {

class PidsCgroup {
 public:
  explicit PidsCgroup(int max);
  ~PidsCgroup();
  PidsCgroup(const PidsCgroup&) = delete;
  PidsCgroup& operator=(const PidsCgroup&) = delete;
  // The file a process writes its pid to, to join the group.
  std::string procs() const { return (path_ / "cgroup.procs").string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace qnh::testing
