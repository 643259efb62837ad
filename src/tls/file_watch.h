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
// `LookSchedule` says when the reader looks: once the files have been left
// alone for a second after a change, so that a rotation that renames the
// key, then the certificate, is one change, not a refused half of one; at
// most `interval` after the first change of a stream of them; and every
// `interval` while the watch cannot tell (none, or not `complete()`).
//
// `RealTimeAlarm` is readable at a time of the real-time clock (a CRL's
// next update), or as soon as the clock is set, so that a step past that
// time is seen.
//
// Not thread-safe: one thread makes each, waits on its `fd()` and takes
// what made it readable; one thread keeps a schedule.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/file_descriptor.h"

namespace qnh::tls {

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

class RealTimeAlarm {
 public:
  static Result<RealTimeAlarm> Make();

  // Readable at the time set, or once the clock was set.
  int fd() const { return timer_.get(); }
  // Readable once `at` has passed, from the whole second after it; the
  // maximum: never.
  void Set(std::chrono::system_clock::time_point at);
  // Makes it unreadable again, until set anew.
  void Take();

 private:
  explicit RealTimeAlarm(UniqueFd timer) : timer_(std::move(timer)) {}

  UniqueFd timer_;
};

class LookSchedule {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kSettle{1};

  LookSchedule(std::chrono::seconds interval, Clock::time_point now);

  // The watch told of a change.
  void Changed(Clock::time_point now);
  // The watch is gone: look now, and on the clock from then on.
  void Unwatched(Clock::time_point now) { next_look_ = now; }
  // The files were looked at.
  void Looked(Clock::time_point now);
  // When to look next; nullopt: only when the watch tells of a change.
  // `watch_tells`: a watch is held and `complete()`; else the clock counts.
  std::optional<Clock::time_point> next(bool watch_tells) const;

 private:
  const std::chrono::seconds interval_;
  Clock::time_point next_look_;  // on the clock only
  bool unseen_ = false;          // a change not looked at yet, first and last told at
  Clock::time_point first_change_, last_change_;
};

}  // namespace qnh::tls
