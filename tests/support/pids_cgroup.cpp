/*
 * Creates a uniquely named cgroup with a pids.max limit and removes it on destruction. The
 * constructor uses the cgroup v1 pids hierarchy when it is mounted. Otherwise it uses the v2 root,
 * first enabling the pids controller for its children. The destructor retries the removal while
 * member processes are still leaving.
 */
#include "support/pids_cgroup.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace qnh::testing {

PidsCgroup::PidsCgroup(int max) {
  static int made = 0;
  const std::filesystem::path v1 = "/sys/fs/cgroup/pids";
  const std::filesystem::path root = std::filesystem::exists(v1) ? v1 : "/sys/fs/cgroup";
  // On cgroup v2 a child only gets a pids.max file once the parent's subtree_control enables pids,
  // so this write must come before the directory is made.
  if (root != v1) std::ofstream(root / "cgroup.subtree_control") << "+pids";
  // The pid plus a per-process counter keeps names apart across parallel test binaries and across
  // several objects in one binary, e.g. qnh-test-4242-0 then qnh-test-4242-1.
  path_ = root / ("qnh-test-" + std::to_string(::getpid()) + "-" + std::to_string(made++));
  std::filesystem::create_directory(path_);
  std::ofstream(path_ / "pids.max") << max;
  // A failed ofstream write raises nothing, so this existence check is what catches a missing pids
  // controller.
  if (!std::filesystem::exists(path_ / "pids.max")) throw std::runtime_error("no pids controller at " + path_.string());
}

PidsCgroup::~PidsCgroup() {
  std::error_code ec;
  // Removal fails while the group still holds processes. Up to 100 tries 50 ms apart give them
  // about five seconds, after which the error is dropped.
  for (int i = 0; i < 100 && !std::filesystem::remove(path_, ec); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace qnh::testing
