#include "tls/file_watch.h"

#include <limits.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

namespace qnh::tls {
namespace {

namespace fs = std::filesystem;

// A directory: a name in it created, removed, renamed, written or its
// attributes changed; the directory itself removed or renamed.
constexpr uint32_t kDirectoryEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                                      IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// A file: written, its attributes changed, removed or renamed.
constexpr uint32_t kFileEvents = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
// Links followed on one path at most, as the kernel's own resolution.
constexpr int kMostLinks = 40;

// File systems whose changes made elsewhere inotify never sees.
bool ChangesMayGoUnseen(long type) {
  switch (static_cast<unsigned long>(type)) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x65735546:  // FUSE
    case 0x01021997:  // 9P
    case 0x00C36400:  // Ceph
    case 0x5346414F:  // AFS
    case 0x0BD00BD0:  // Lustre
      return true;
    default:
      return false;
  }
}

// A watch that could not be added: a missing file or directory is normal
// while files rotate, the user's limits are not.
bool OutOfResources(int err) { return err == ENOSPC || err == ENOMEM; }

}  // namespace

FileWatch::FileWatch(UniqueFd inotify, std::vector<std::string> paths)
    : inotify_(std::move(inotify)), paths_(std::move(paths)) {}

Result<FileWatch> FileWatch::Start(std::vector<std::string> paths) {
  std::erase(paths, std::string());
  UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify.valid()) return Error::FromErrno("inotify_init1");
  FileWatch watch(std::move(inotify), std::move(paths));
  if (Error err = watch.Rewatch()) return err;
  return watch;
}

Result<bool> FileWatch::TakeChanges() {
  alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
  bool changed = false;
  for (;;) {
    const ssize_t n = ::read(inotify_.get(), buffer, sizeof buffer);
    if (n <= 0) break;  // EAGAIN: all taken
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if ((event->mask & IN_Q_OVERFLOW) != 0 || files_.contains(event->wd)) {
        changed = true;
        continue;
      }
      auto dir = names_.find(event->wd);
      if (dir == names_.end()) continue;  // a watch removed meanwhile
      // Without a name the event is the directory's own: gone or moved.
      changed = changed || event->len == 0 || dir->second.contains(event->name);
    }
  }
  if (!changed) return false;
  if (Error err = Rewatch()) return err;
  return true;
}

Error FileWatch::Rewatch() {
  for (const auto& [wd, names] : names_) ::inotify_rm_watch(inotify_.get(), wd);
  for (int wd : files_) ::inotify_rm_watch(inotify_.get(), wd);
  names_.clear();
  files_.clear();
  complete_ = true;
  for (const std::string& path : paths_) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    if (ec) return Error::New("watch " + path + ": " + ec.message());
    if (Error err = WatchPath(absolute.lexically_normal().string(), kMostLinks)) return err;
  }
  return Error();
}

Error FileWatch::WatchPath(const std::string& path, int hops) {
  const fs::path whole(path);
  fs::path prefix = whole.root_path();
  for (auto part = std::next(whole.begin()); part != whole.end(); ++part) {
    const fs::path next = prefix / *part;
    struct stat st {};
    if (hops > 0 && ::lstat(next.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      // The link's directory tells when the link is replaced; then the
      // rest of the path from where it points.
      if (Error err = WatchName(prefix.string(), part->string())) return err;
      std::error_code ec;
      const fs::path target = fs::read_symlink(next, ec);
      if (ec) return Error();  // replaced meanwhile: its directory tells
      fs::path rest = target.is_absolute() ? target : prefix / target;
      for (auto after = std::next(part); after != whole.end(); ++after) rest /= *after;
      return WatchPath(rest.lexically_normal().string(), hops - 1);
    }
    prefix = next;
  }
  if (Error err = WatchName(whole.parent_path().string(), whole.filename().string())) return err;
  return WatchFile(path);
}

Error FileWatch::WatchName(const std::string& dir, const std::string& name) {
  // IN_MASK_ADD: one inode may be watched both ways.
  const int wd = ::inotify_add_watch(inotify_.get(), dir.c_str(), kDirectoryEvents | IN_MASK_ADD);
  if (wd < 0) {
    if (OutOfResources(errno)) return Error::FromErrno("inotify_add_watch " + dir);
    const fs::path missing(dir);
    if (!missing.has_relative_path()) return Error();  // the root itself
    return WatchName(missing.parent_path().string(), missing.filename().string());
  }
  names_[wd].insert(name);
  NoteFileSystem(dir);
  return Error();
}

Error FileWatch::WatchFile(const std::string& path) {
  const int wd = ::inotify_add_watch(inotify_.get(), path.c_str(), kFileEvents | IN_MASK_ADD);
  if (wd < 0) return OutOfResources(errno) ? Error::FromErrno("inotify_add_watch " + path) : Error();
  // A path that names a directory is watched as one already.
  if (!names_.contains(wd)) files_.insert(wd);
  NoteFileSystem(path);
  return Error();
}

void FileWatch::NoteFileSystem(const std::string& path) {
  struct statfs fs_info {};
  if (::statfs(path.c_str(), &fs_info) == 0 && ChangesMayGoUnseen(fs_info.f_type)) complete_ = false;
}

Result<RealTimeAlarm> RealTimeAlarm::Make() {
  UniqueFd timer(::timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!timer.valid()) return Error::FromErrno("timerfd_create");
  return RealTimeAlarm(std::move(timer));
}

void RealTimeAlarm::Set(std::chrono::system_clock::time_point at) {
  itimerspec when{};  // all zero: disarmed
  if (at != std::chrono::system_clock::time_point::max()) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(at.time_since_epoch()) + std::chrono::seconds(1);
    when.it_value.tv_sec = static_cast<time_t>(std::max<int64_t>(1, seconds.count()));
  }
  // Cancelled when the clock is set, so that a step past `at` is seen.
  (void)::timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &when, nullptr);
}

void RealTimeAlarm::Take() {
  uint64_t expirations = 0;
  (void)!::read(timer_.get(), &expirations, sizeof expirations);  // ECANCELED: the clock was set
}

LookSchedule::LookSchedule(std::chrono::seconds interval, Clock::time_point now)
    : interval_(interval), next_look_(now + interval) {}

void LookSchedule::Changed(Clock::time_point now) {
  last_change_ = now;
  if (!std::exchange(unseen_, true)) first_change_ = now;
}

void LookSchedule::Looked(Clock::time_point now) {
  unseen_ = false;
  next_look_ = now + interval_;
}

std::optional<LookSchedule::Clock::time_point> LookSchedule::next(bool watch_tells) const {
  std::optional<Clock::time_point> at;
  if (!watch_tells) at = next_look_;
  if (unseen_) {
    at = std::min({at.value_or(Clock::time_point::max()), last_change_ + kSettle, first_change_ + interval_});
  }
  return at;
}

}  // namespace qnh::tls
