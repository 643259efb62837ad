/*
 * Lists a folder's drop-in files as full paths, sorted by the bytes of their names, and fails when
 * the folder cannot be opened or read or passes a bound.
 */
#include "config/drop_ins.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>

#include <fmt/format.h>

namespace qnh::config {
namespace {

// The names "." and ".." start with a dot, so they are never drop-ins.
bool IsDropInName(std::string_view name) {
  return !name.starts_with('.') && (name.ends_with(".yaml") || name.ends_with(".yml"));
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

Result<std::vector<std::string>> ListDropIns(const std::string& dir) {
  const std::string context = fmt::format("config dir {} can't be read", dir);
  // opendir opens with O_NONBLOCK and O_DIRECTORY: whatever else the path
  // names fails at once.
  std::unique_ptr<DIR, DirCloser> stream(::opendir(dir.c_str()));
  if (!stream) return Error::Wrap(context, Error::FromErrno(fmt::format("open {}", dir)));
  std::vector<std::string> names;
  size_t entries = 0;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno, cleared here, tells the two
    // apart after the loop.
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) break;
    // Every entry counts against this bound, drop-in or not.
    if (++entries > kMaxDirEntries) {
      return Error::New(fmt::format("config dir {} holds more than {} entries", dir, kMaxDirEntries));
    }
    if (!IsDropInName(entry->d_name)) continue;
    // Checked before appending, so with kMaxDropIns at 64 the 65th drop-in fails.
    if (names.size() == kMaxDropIns) {
      return Error::New(fmt::format("config dir {} holds more than {} drop-in files", dir, kMaxDropIns));
    }
    names.emplace_back(entry->d_name);
  }
  if (errno != 0) return Error::Wrap(context, Error::FromErrno(fmt::format("read {}", dir)));
  std::sort(names.begin(), names.end());  // std::string compares bytes as unsigned
  // One trailing slash is dropped: "/etc/q/" and "a.yaml" give "/etc/q/a.yaml".
  const std::string_view prefix = dir.ends_with('/') ? std::string_view(dir).substr(0, dir.size() - 1) : dir;
  for (std::string& name : names) name = fmt::format("{}/{}", prefix, name);
  return names;
}

}  // namespace qnh::config
