// The drop-in files of a configuration folder (`--config-dir`).
//
// A drop-in is a file whose name ends in ".yaml" or ".yml" and does not
// start with a dot, so that editors' backup and lock files and the hidden
// entries of a Kubernetes volume (`..data`) are never read. They are read
// in byte order of their names. The folder is read once, at start; it is
// bounded like everything from outside: at most kMaxDropIns drop-ins among
// at most kMaxDirEntries entries.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/error.h"

namespace qnh::config {

inline constexpr size_t kMaxDropIns = 64;
inline constexpr size_t kMaxDirEntries = 4096;

// The paths of the drop-ins of `dir`, in the order to read them. Fails with
// "config dir <dir> can't be read: open <dir>: <reason>" (a FIFO given as
// the folder fails at once, not a directory), or when a bound is passed.
Result<std::vector<std::string>> ListDropIns(const std::string& dir);

}  // namespace qnh::config
