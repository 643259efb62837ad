// The watch that tells the TLS refresh when its files may have changed:
// every way a file is replaced in practice is told, a change elsewhere in
// the same directories is not, and the watch follows a link to where it
// points after a change.
#include "tls/file_watch.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"

namespace qnh::tls {
namespace {

namespace fs = std::filesystem;

void Write(const fs::path& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }

// A Secret or ConfigMap volume as the kubelet lays it out: the files are
// links through "..data", a link to the current timestamped directory.
void SecretVolume(const fs::path& dir, const std::string& generation) {
  fs::create_directory(dir / generation);
  Write(dir / generation / "tls.crt", generation);
  fs::create_directory_symlink(generation, dir / "..data_tmp");
  fs::rename(dir / "..data_tmp", dir / "..data");
}

// True when the watch tells of a change within a short while.
bool Told(FileWatch& watch) {
  pollfd p{watch.fd(), POLLIN, 0};
  if (::poll(&p, 1, 1000) != 1) return false;
  Result<bool> changed = watch.TakeChanges();
  return changed.ok() && changed.value();
}

TEST(FileWatchTest, TellsEveryWayAFileIsReplacedAndNothingElse) {
  struct Case {
    const char* name;
    // Lays the directory out; returns the path the watch holds.
    std::function<fs::path(const fs::path& dir)> lay_out;
    std::function<void(const fs::path& dir)> change;
    bool told;
  } cases[] = {
      {"written in place",
       [](const fs::path& d) { Write(d / "tls.crt", "a"); return d / "tls.crt"; },
       [](const fs::path& d) { std::ofstream(d / "tls.crt", std::ios::app) << "b"; }, true},
      {"a new file renamed over it",
       [](const fs::path& d) { Write(d / "tls.crt", "a"); return d / "tls.crt"; },
       [](const fs::path& d) { Write(d / "new", "b"); fs::rename(d / "new", d / "tls.crt"); }, true},
      {"removed",
       [](const fs::path& d) { Write(d / "tls.crt", "a"); return d / "tls.crt"; },
       [](const fs::path& d) { fs::remove(d / "tls.crt"); }, true},
      {"another file of its directory written",
       [](const fs::path& d) { Write(d / "tls.crt", "a"); return d / "tls.crt"; },
       [](const fs::path& d) { Write(d / "other", "b"); }, false},
      {"a Secret volume's ..data swapped to a new directory",
       [](const fs::path& d) { SecretVolume(d, "..2024_01"); fs::create_symlink("..data/tls.crt", d / "tls.crt"); return d / "tls.crt"; },
       [](const fs::path& d) { SecretVolume(d, "..2024_02"); }, true},
      {"the target of a link in another directory written",
       [](const fs::path& d) {
         fs::create_directory(d / "real");
         Write(d / "real" / "tls.crt", "a");
         fs::create_directory(d / "etc");
         fs::create_symlink(d / "real" / "tls.crt", d / "etc" / "tls.crt");
         return d / "etc" / "tls.crt";
       },
       [](const fs::path& d) { Write(d / "real" / "new", "b"); fs::rename(d / "real" / "new", d / "real" / "tls.crt"); },
       true},
      {"its directory removed and made again",
       [](const fs::path& d) { fs::create_directory(d / "tls"); Write(d / "tls" / "tls.crt", "a"); return d / "tls" / "tls.crt"; },
       [](const fs::path& d) { fs::remove_all(d / "tls"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path path = c.lay_out(dir.path());
    Result<FileWatch> watch = FileWatch::Start({path.string(), ""});
    ASSERT_TRUE(watch.ok()) << watch.error().text();
    EXPECT_TRUE(watch.value().complete()) << "a local file system";
    c.change(dir.path());
    EXPECT_EQ(Told(watch.value()), c.told);
  }
}

// After a change the watch follows the path to where it leads now: the
// directory made again, the new generation of a Secret volume.
TEST(FileWatchTest, FollowsThePathAfterAChange) {
  testing::TempDir dir;
  const fs::path d = dir.path();
  fs::create_directory(d / "tls");
  Write(d / "tls" / "tls.crt", "a");
  Result<FileWatch> made = FileWatch::Start({(d / "tls" / "tls.crt").string()});
  ASSERT_TRUE(made.ok()) << made.error().text();
  FileWatch& watch = made.value();
  fs::remove_all(d / "tls");
  ASSERT_TRUE(Told(watch));
  fs::create_directory(d / "tls");
  EXPECT_TRUE(Told(watch)) << "the directory made again";
  Write(d / "tls" / "tls.crt", "b");
  EXPECT_TRUE(Told(watch)) << "the file in it written";

  SecretVolume(d, "..2024_01");
  fs::create_symlink("..data/tls.crt", d / "key.pem");
  Result<FileWatch> secret = FileWatch::Start({(d / "key.pem").string()});
  ASSERT_TRUE(secret.ok());
  SecretVolume(d, "..2024_02");
  ASSERT_TRUE(Told(secret.value()));
  Write(d / "..2024_02" / "tls.crt", "rewritten");
  EXPECT_TRUE(Told(secret.value())) << "the new generation's file";
  Write(d / "..2024_01" / "tls.crt", "old");
  EXPECT_FALSE(Told(secret.value())) << "the old generation is no longer the file";
}

// When the reader looks: a second after the last change of a stream, at
// most the interval after its first; on the clock only while the watch
// cannot tell; never while nothing changed and the watch can.
TEST(LookScheduleTest, LooksWhenTheFilesSettle) {
  using std::chrono::seconds;
  using Clock = LookSchedule::Clock;
  const Clock::time_point t0{std::chrono::hours(1)};
  const struct {
    const char* name;
    bool watch_tells;
    std::vector<seconds> changes;  // since t0
    std::optional<seconds> next;   // since t0; nullopt: none
  } cases[] = {
      {"nothing changed, watched", true, {}, std::nullopt},
      {"nothing changed, on the clock", false, {}, seconds(10)},
      {"one change", true, {seconds(2)}, seconds(3)},
      {"a stream of changes: a second after the last", true, {seconds(2), seconds(2), seconds(3)}, seconds(4)},
      {"a stream that never settles: the interval after the first", true,
       {seconds(2), seconds(5), seconds(8), seconds(11), seconds(12)}, seconds(12)},
      {"a change on the clock: the earlier of the two", false, {seconds(3)}, seconds(4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LookSchedule schedule(seconds(10), t0);
    for (seconds at : c.changes) schedule.Changed(t0 + at);
    const std::optional<Clock::time_point> next = schedule.next(c.watch_tells);
    ASSERT_EQ(next.has_value(), c.next.has_value());
    if (next) {
      EXPECT_EQ(*next - t0, *c.next);
    }
  }

  LookSchedule schedule(seconds(10), t0);
  schedule.Changed(t0 + seconds(2));
  schedule.Looked(t0 + seconds(3));
  EXPECT_EQ(schedule.next(true), std::nullopt) << "a change looked at is done with";
  EXPECT_EQ(schedule.next(false), t0 + seconds(13));
  schedule.Unwatched(t0 + seconds(5));
  EXPECT_EQ(schedule.next(false), t0 + seconds(5)) << "a watch that is gone: look at once";
}

}  // namespace
}  // namespace qnh::tls
