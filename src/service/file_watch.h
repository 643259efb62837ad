// Tells when files may have changed, so that a reader looks at them then
// instead of on a clock.
//
// A file changes in place (a write), by a rename over it, or by a symbolic
// link on its way being pointed elsewhere: a ConfigMap or Secret volume
// swaps its "..data" link to a new directory, an agent renames a new file
// over the old one. So for each path the watch holds, through inotify, the
// file itself (reached through its links) and, for each name the path's
// resolution goes through that is a link or the file, the directory that
// holds that name; a directory that is missing is watched through the
// nearest one above it that exists. Events on other names in those
// directories are dropped. After every change the watches are made again,
// so that they follow a link to where it points now.
//
// inotify sees only the changes made through this kernel: on a network or
// FUSE file system a change made elsewhere never shows, and the watch says
// so (`complete()` false), for the caller to look on a clock as well.
//
// Not thread-safe: one thread makes it, waits on `fd()` and takes the
// changes.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/file_descriptor.h"

namespace qnh::service {

class FileWatch {
 public:
  // Watches `paths` (the empty ones are left out). Fails when no inotify
  // instance can be made, or a watch cannot be added for want of
  // resources (the user's inotify limits).
  static Result<FileWatch> Start(std::vector<std::string> paths);

  // Readable when events have arrived.
  int fd() const { return inotify_.get(); }
  // Reads the events that have arrived; true when one may change what a
  // watched path reads. Then makes the watches again; an error when that
  // fails for want of resources.
  Result<bool> TakeChanges();
  // False when a watched file or directory lies on a file system whose
  // changes inotify may not see.
  bool complete() const { return complete_; }

 private:
  explicit FileWatch(UniqueFd inotify, std::vector<std::string> paths);

  Error Rewatch();
  // Watches the resolution of `path`, following at most `hops` more links.
  Error WatchPath(const std::string& path, int hops);
  // Watches `dir` for events on `name`, or the nearest directory above it
  // that exists for the name of the next one down.
  Error WatchName(const std::string& dir, const std::string& name);
  // Watches the file `path` itself (through its links) for writes, its
  // removal and its renaming.
  Error WatchFile(const std::string& path);
  // Notes when `path` lies on a file system inotify may not see changes of.
  void NoteFileSystem(const std::string& path);

  UniqueFd inotify_;
  std::vector<std::string> paths_;
  std::map<int, std::set<std::string>> names_;  // directory watches: the names that matter
  std::set<int> files_;                         // file watches: every event matters
  bool complete_ = true;
};

}  // namespace qnh::service
