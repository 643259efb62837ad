// Destinations: choosing and opening them, what reaches the standard
// streams and files, write failures, and the fatal exit. Whatever touches
// the process's own streams or ends it runs in a forked child.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/escape.h"
#include "log/destinations.h"
#include "log/logger.h"
#include "log/sink.h"
#include "log/testing.h"
#include "support/child_process.h"

namespace qnh::log {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using qnh::testing::RunInChild;

// A pattern for one whole record line of `level` ending in `tail`.
std::string RecordLine(const std::string& level, const std::string& tail) {
  // The record must open with the level member, the tail must sit on the same line because of
  // [^\n]*, and the closing brace and newline must follow at once. MatchesRegex matches the whole
  // string, so concatenated patterns require exactly those records in that order with nothing
  // between or after them.
  return "\\{\"level\":\"" + level + "\",[^\n]*" + tail + "\\}\n";
}

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream contents;
  contents << file.rdbuf();
  return contents.str();
}

// Builds the logger or ends the child with status 2 and the error on stderr.
Logger MustInit(const InitLoggerOpts& opts) {
  // On failure, the error text goes to standard error, and _exit ends the child at once without
  // running atexit handlers or flushing stdio buffers; the test then sees status 2.
  auto logger = InitLogger(opts);
  if (!logger.ok()) {
    std::fputs(logger.error().text().c_str(), stderr);
    _exit(2);
  }
  return logger.value();
}

TEST(OutputConfigTest, DestinationsPerOption) {
  qnh::testing::TempDir dir;
  const std::string file = dir.WriteFile("app.log", "");
  struct Case {
    bool use_stdout;
    std::string file;
    std::vector<std::string> records, errors;
  };
  // Standard error is always the first error destination; a given file is added to both lists
  // after the standard streams. The last case shows that a file that does not exist yet is
  // accepted as long as its directory exists.
  const std::vector<Case> cases = {
      {false, "", {}, {"stderr"}},
      {true, "", {"stdout"}, {"stderr"}},
      {false, file, {file}, {"stderr", file}},
      {true, file, {"stdout", file}, {"stderr", file}},
      {false, dir.path() + "/not-yet.log", {dir.path() + "/not-yet.log"}, {"stderr", dir.path() + "/not-yet.log"}},
  };
  for (const Case& c : cases) {
    auto destinations = detail::OutputConfig(c.file, c.use_stdout);
    ASSERT_TRUE(destinations.ok()) << destinations.error().text();
    EXPECT_EQ(destinations.value().records, c.records) << c.file;
    EXPECT_EQ(destinations.value().errors, c.errors) << c.file;
  }
}

TEST(OutputConfigTest, DirectoryIsTheCleanedPathBeforeTheLastSlash) {
  // Cleaning collapses repeated slashes, drops "." and lets ".." remove the element before it. At
  // the root, ".." is dropped, so "/../app.log" gives "/", while a relative path that climbs
  // higher keeps "..": "a/../../app.log" cleans to "../app.log", whose directory is "..". A URL is
  // cleaned as a plain path, so its "//" becomes one slash.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"app.log", "."},          {"/app.log", "/"},         {"/var/log/app.log", "/var/log"},
      {"a//b/./c/app.log", "a/b/c"}, {"a/../../app.log", ".."}, {"/../app.log", "/"},
      {"./app.log", "."},        {"a/b/", "a/b"},           {"http://host/x", "http:/host"},
  };
  for (const auto& [path, directory] : cases) EXPECT_EQ(detail::DirectoryOf(path), directory) << path;
}

TEST(InitLoggerTest, Failures) {
  qnh::testing::TempDir dir;
  struct Case {
    const char* name;
    std::string file;
    std::string error;
  };
  // The directory is checked with stat before anything is opened, and the error names it twice. A
  // directory given as the file passes that check, because its parent exists, and fails only at
  // open.
  const std::vector<Case> cases = {
      {"missing directory", "/nonexistent-qnh/logs/app.log",
       "directory /nonexistent-qnh/logs doesn't exist: stat /nonexistent-qnh/logs: No such file or directory"},
      {"URL with a scheme is a path first", "http://localhost/app.log",
       "directory http:/localhost doesn't exist: stat http:/localhost: No such file or directory"},
      {"directory as the file", dir.path(),
       "open sink \"" + dir.path() + "\": open " + dir.path() + ": Is a directory"},
  };
  for (const Case& c : cases) {
    // A failing file fails the whole initialisation even when standard output alone would have
    // worked.
    auto logger = InitLogger({.File = c.file, .UseStdout = true, .Debug = false});
    ASSERT_FALSE(logger.ok()) << c.name;
    EXPECT_EQ(logger.error().text(), c.error) << c.name;
  }
}

TEST(InitLoggerTest, FileWithoutWritePermission) {
  // Root ignores permission bits, so chmod 0444 would not make the open fail.
  if (geteuid() == 0) GTEST_SKIP() << "root may write anywhere";
  qnh::testing::TempDir dir;
  const std::string file = dir.WriteFile("read-only.log", "");
  chmod(file.c_str(), 0444);
  auto logger = InitLogger({.File = file});
  ASSERT_FALSE(logger.ok());
  EXPECT_EQ(logger.error().text(), "open sink \"" + file + "\": open " + file + ": Permission denied");
}

TEST(OpenSinksTest, UrlReferencesOtherThanFilesAreRefused) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://host/x", R"(no sink found for scheme "http")"},
      {"FILE://user:pw@/tmp/x", "user and password not allowed with file URLs: got file://user:pw@/tmp/x"},
      {"file:///tmp/x#part", "fragments not allowed with file URLs: got file:///tmp/x#part"},
      {"file:///tmp/x?a=b", "query parameters not allowed with file URLs: got file:///tmp/x?a=b"},
      {"logs/x?a=b", "query parameters not allowed with file URLs: got file://logs/x?a=b"},
      {"file://localhost:8080/tmp/x", "ports not allowed with file URLs: got file://localhost:8080/tmp/x"},
      {"file://example.com/tmp/x", "file URLs must leave host empty or use localhost: got file://example.com/tmp/x"},
      {":x", R"(can't parse ":x" as a URL: parse ":x": missing protocol scheme)"},
      {"a:b/c", R"(no sink found for scheme "a")"},
      {"x%zz", R"(can't parse "x%zz" as a URL: parse "x%zz": invalid URL escape "%zz")"},
      {"file://[::1/x", R"(can't parse "file://[::1/x" as a URL: parse "file://[::1/x": missing ']' in host)"},
      {"file://host:x/y", R"(can't parse "file://host:x/y" as a URL: parse "file://host:x/y": invalid port ":x" after host)"},
      {"tab\there", R"(can't parse "tab\there" as a URL: parse "tab\there": invalid control character in URL)"},
  };
  for (const auto& [destination, failure] : cases) {
    auto sinks = detail::OpenSinks({destination});
    ASSERT_FALSE(sinks.ok()) << destination;
    // The raw-string expectation for the tab case shows that the tab is written as backslash-t
    // wherever the reference is quoted.
    EXPECT_EQ(sinks.error().text(), "open sink " + Quote(destination) + ": " + failure);
  }
}

TEST(OpenSinksTest, FailuresOfOneListAreJoined) {
  // Every entry of the list is tried. Each failure appears in list order, joined by "; ", and the
  // successful "stdout" adds nothing.
  auto sinks = detail::OpenSinks({"stdout", "/nonexistent-qnh/a.log", "ftp://h/b"});
  ASSERT_FALSE(sinks.ok());
  EXPECT_EQ(sinks.error().text(),
            R"(open sink "/nonexistent-qnh/a.log": open /nonexistent-qnh/a.log: No such file or directory; )"
            R"(open sink "ftp://h/b": no sink found for scheme "ftp")");
}

TEST(OpenSinksTest, FileReferencesOpen) {
  qnh::testing::TempDir dir;
  // An empty host, a localhost host and the slashless "file:" form all open, and percent escapes
  // in the path are decoded, which the check for a real space in the file name below confirms.
  const std::vector<std::string> accepted = {
      "file://" + dir.path() + "/plain.log",
      "file://localhost" + dir.path() + "/localhost.log",
      "file:" + dir.path() + "/no-slashes.log",
      "file://" + dir.path() + "/with%20space.log",
  };
  for (const std::string& destination : accepted) {
    auto sinks = detail::OpenSinks({destination});
    EXPECT_TRUE(sinks.ok()) << destination << ": " << sinks.error().text();
  }
  EXPECT_EQ(access((dir.path() + "/with space.log").c_str(), F_OK), 0);
}

TEST(LoggerOutputTest, StdoutAndFileGetTheSameBytes) {
  qnh::testing::TempDir dir;
  const std::string file = dir.path() + "/app.log";
  const auto child = RunInChild([&] {
    // Debug is enabled, so the debug record is written too. The file must get byte for byte what
    // standard output got, and nothing may reach standard error.
    const Logger logger = MustInit({.File = file, .UseStdout = true, .Debug = true});
    logger.Debug("one", String("k", "v"));
    logger.WithTaskID("t").Error("two");
  });
  ASSERT_EQ(child.status, 0) << child.err;
  EXPECT_THAT(child.out, MatchesRegex(RecordLine("debug", R"("msg":"one","k":"v")") +
                                      RecordLine("error", R"("msg":"two","task_id":"t")")));
  EXPECT_EQ(ReadFile(file), child.out);
  EXPECT_EQ(child.err, "");
}

TEST(LoggerOutputTest, NoDestinationDiscardsEverything) {
  const auto child = RunInChild([] {
    // With no file and no standard output, records are dropped even at Error, and nothing is said
    // on standard error either.
    const Logger logger = MustInit({});
    logger.Error("dropped", String("k", "v"));
  });
  EXPECT_EQ(child.status, 0);
  EXPECT_EQ(child.out, "");
  EXPECT_EQ(child.err, "");
}

TEST(LoggerOutputTest, FileReferencesRelativeToTheWorkingDirectory) {
  qnh::testing::TempDir dir;
  mkdir((dir.path() + "/logs").c_str(), 0755);
  const auto child = RunInChild([&] {
    // Relative file names resolve against the working directory at the moment of opening. A File
    // of "stdout" names standard output, not a file with that name.
    if (chdir(dir.path().c_str()) != 0) _exit(3);
    MustInit({.File = "bare.log"}).Info("bare");
    MustInit({.File = "logs/nested.log"}).Info("nested");
    MustInit({.File = "stdout"}).Info("to stdout");
  });
  ASSERT_EQ(child.status, 0) << child.err;
  EXPECT_THAT(ReadFile(dir.path() + "/bare.log"), HasSubstr(R"("msg":"bare")"));
  EXPECT_THAT(ReadFile(dir.path() + "/logs/nested.log"), HasSubstr(R"("msg":"nested")"));
  EXPECT_THAT(child.out, HasSubstr(R"("msg":"to stdout")"));
}

TEST(LoggerOutputTest, FilesAreAppendedAndCreatedWithModeLessUmask) {
  qnh::testing::TempDir dir;
  const std::string existing = dir.WriteFile("existing.log", "kept\n");
  const std::string created = dir.path() + "/created.log";
  const auto child = RunInChild([&] {
    // umask 027 clears group write and every bit for others. The 0640 checked below therefore
    // needs a creation mode that grants the owner read and write and the group read, with no owner
    // execute.
    umask(027);
    MustInit({.File = existing}).Info("appended");
    MustInit({.File = created}).Info("new");
  });
  ASSERT_EQ(child.status, 0) << child.err;
  const std::string contents = ReadFile(existing);
  // The earlier content stays in place, and the new record starts right after it.
  EXPECT_TRUE(contents.starts_with("kept\n{")) << contents;
  struct stat st;
  ASSERT_EQ(stat(created.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(LoggerOutputTest, FullDiskStillReachesStdoutAndReportsOnStderr) {
  const auto child = RunInChild([] {
    // /dev/full opens but fails every write with ENOSPC. Each record still reaches standard
    // output, and each failed file write adds one standard-error line: a timestamp with
    // nanoseconds and a zone offset, a token without spaces, then the error. Two records give
    // exactly two lines.
    const Logger logger = MustInit({.File = "/dev/full", .UseStdout = true});
    logger.Warn("first");
    logger.Warn("second");
  });
  ASSERT_EQ(child.status, 0) << child.err;
  EXPECT_THAT(child.out, MatchesRegex(RecordLine("warn", R"("msg":"first")") + RecordLine("warn", R"("msg":"second")")));
  const std::string line =
      "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{9} [-+][0-9]{4} [^ ]+ "
      "write error: write /dev/full: No space left on device\n";
  EXPECT_THAT(child.err, MatchesRegex(line + line));
}

TEST(LoggerOutputTest, ClosedPipeOnStdoutIsAWriteFailureNotAnExit) {
  const auto child = RunInChild([] {
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) _exit(3);
    // Standard output becomes a pipe with no reader. Because SIGPIPE is ignored, the write fails
    // with EPIPE instead of killing the process. The failure is reported as a write to
    // /dev/stdout, and the line printed afterwards shows that the child carried on.
    dup2(pipe_ends[1], STDOUT_FILENO);
    close(pipe_ends[0]);  // nobody reads
    signal(SIGPIPE, SIG_IGN);  // as the program's start-up sets it
    MustInit({.File = "", .UseStdout = true}).Info("lost");
    std::fputs("still running\n", stderr);
  });
  EXPECT_EQ(child.status, 0);
  EXPECT_THAT(child.err, HasSubstr(" write error: write /dev/stdout: Broken pipe\nstill running\n"));
}

TEST(LoggerOutputTest, FatalWritesSyncsAndExitsWithStatusOne) {
  qnh::testing::TempDir dir;
  const std::string file = dir.path() + "/app.log";
  const auto child = RunInChild([&] {
    // The whole-string match on a single record means that neither the exit handler's line nor
    // "after fatal" may reach standard output, and the status must be 1.
    std::atexit([] { std::fputs("exit handler ran\n", stdout); });
    const Logger logger = MustInit({.File = file, .UseStdout = true});
    logger.WithTaskID("t").Fatal("error starting quor-node-health app", NamedError(qnh::Error::New("bind")));
    std::fputs("after fatal\n", stdout);
  });
  EXPECT_EQ(child.status, 1);
  EXPECT_THAT(child.out, MatchesRegex(RecordLine(
                             "fatal", R"("msg":"error starting quor-node-health app","task_id":"t","error":"bind")")));
  EXPECT_EQ(ReadFile(file), child.out);
}

TEST(LoggerOutputTest, FatalOnALoggerWithoutBackendStillExits) {
  const auto child = RunInChild([] {
    // A default-constructed Logger has no destinations, yet Fatal still ends the process with
    // status 1 and writes nothing.
    Logger().Fatal("nowhere");
  });
  EXPECT_EQ(child.status, 1);
  EXPECT_EQ(child.out, "");
}

// $JOURNAL_STREAM names the journal's stream as "<device>:<inode>".
TEST(JournalStreamTest, NamesOneDeviceAndInode) {
  const struct Case {
    const char* value;
    bool names;
  } cases[] = {
      {"64769:1234", true},   {"64769:1235", false}, {"64768:1234", false}, {"", false},
      {"64769", false},       {"64769:", false},     {":1234", false},      {"64769:1234x", false},
      {"-64769:1234", false}, {" 64769:1234", false}, {"64769:1234:1", false},
      {"18446744073709551616:1234", false},  // past 64 bits
  };
  // A value names the stream only if it is exactly two unsigned decimal numbers joined by one
  // colon and both equal the given device and inode. A sign, whitespace, trailing text, a third
  // field or a number past 64 bits all make it false.
  for (const Case& c : cases) EXPECT_EQ(detail::NamesJournalStream(c.value, 64769, 1234), c.names) << c.value;
}

// Points $JOURNAL_STREAM at what `fd` is open on, as systemd does.
void NameJournalStream(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) _exit(3);
  // The device and inode are written in decimal, and the final 1 overwrites any value the child
  // inherited.
  setenv("JOURNAL_STREAM", fmt::format("{}:{}", st.st_dev, st.st_ino).c_str(), 1);
}

// The journal takes "<N>" off each line as its priority: the stored entry
// is the record, byte for byte as the file has it.
TEST(LoggerOutputTest, RecordsOnTheJournalsStreamBeginWithTheirPriority) {
  qnh::testing::TempDir dir;
  const std::string file = dir.path() + "/app.log";
  const auto child = RunInChild([&] {
    // Only standard output is named as the journal's stream, so only its lines get the priority
    // prefix while the file stays plain. Fatal still ends the child, which is why status 1 is
    // expected.
    NameJournalStream(STDOUT_FILENO);
    const Logger logger = MustInit({.File = file, .UseStdout = true, .Debug = true});
    logger.Debug("d");
    logger.Info("i");
    logger.Warn("w");
    logger.Error("e");
    logger.Fatal("f");
  });
  EXPECT_EQ(child.status, 1);
  const std::string records = ReadFile(file);
  EXPECT_THAT(records, MatchesRegex(RecordLine("debug", R"("msg":"d")") + RecordLine("info", R"("msg":"i")") +
                                    RecordLine("warn", R"("msg":"w")") + RecordLine("error", R"("msg":"e")") +
                                    RecordLine("fatal", R"("msg":"f")")));
  std::string prefixed;
  std::istringstream lines(records);
  // The priorities in record order: debug 7, info 6, warn 4, error 3, fatal 2.
  const char* priorities[] = {"<7>", "<6>", "<4>", "<3>", "<2>"};
  for (const char* priority : priorities) {
    std::string line;
    std::getline(lines, line);
    prefixed += priority + line + "\n";
  }
  EXPECT_EQ(child.out, prefixed);
}

// Standard error as the journal's stream: the lines that say a write failed
// are errors there, and standard output, a plain file here, is unchanged.
TEST(LoggerOutputTest, WriteFailuresOnTheJournalsStreamAreErrors) {
  const auto child = RunInChild([] {
    // With standard error as the journal's stream, each write-failure line starts with <3>, and
    // standard output, which is not the stream here, gets no prefix.
    NameJournalStream(STDERR_FILENO);
    MustInit({.File = "/dev/full", .UseStdout = true}).Warn("w");
  });
  ASSERT_EQ(child.status, 0) << child.err;
  EXPECT_THAT(child.out, MatchesRegex(RecordLine("warn", R"("msg":"w")")));
  EXPECT_THAT(child.err, MatchesRegex("<3>[0-9]{4}-[^\n]* write error: write /dev/full: No space left on device\n"));
}

// A rotation moves the file away; the reopen gives both handles, the
// records' and the write-failure lines', a new file at the same path, with
// the mode a file gets at start.
TEST(LoggerReopenTest, BothHandlesMoveToTheNewFile) {
  qnh::testing::TempDir dir;
  const std::string file = dir.path() + "/app.log";
  const auto child = RunInChild([&] {
    umask(027);
    // Every record fails on standard output, so each one also writes a
    // failure line through the second handle.
    const int full = open("/dev/full", O_WRONLY);
    // The file is also an error destination, so each failure line lands there right after its
    // record. That lets one file show where both handles were writing.
    if (full < 0 || dup2(full, STDOUT_FILENO) < 0) _exit(3);
    const Logger logger = MustInit({.File = file, .UseStdout = true});
    logger.Info("before");
    // After the rename, both handles still write to the moved file until the reopen.
    if (rename(file.c_str(), (file + ".1").c_str()) != 0) _exit(4);
    const Result<bool> reopened = logger.ReopenFile();
    // The reopen must succeed and report true, meaning there was a file and it was reopened. After
    // that, "after" and its failure line go only to the new file, created with the same 0640 mode
    // as at start.
    if (!reopened.ok() || !reopened.value()) _exit(5);
    logger.Info("after");
  });
  ASSERT_EQ(child.status, 0) << child.err;
  const std::string failure = "[^\n]* write error: write /dev/stdout: No space left on device\n";
  EXPECT_THAT(ReadFile(file + ".1"), MatchesRegex(RecordLine("info", R"("msg":"before")") + failure));
  EXPECT_THAT(ReadFile(file), MatchesRegex(RecordLine("info", R"("msg":"after")") + failure));
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(LoggerReopenTest, AFailedReopenKeepsTheOldHandles) {
  qnh::testing::TempDir dir;
  const std::string file = dir.path() + "/app.log";
  const std::string moved = dir.path() + "/app.log.1";
  const auto child = RunInChild([&] {
    const Logger logger = MustInit({.File = file});
    logger.Info("before");
    // What takes the path now cannot be opened for append.
    if (rename(file.c_str(), moved.c_str()) != 0 || mkdir(file.c_str(), 0700) != 0) _exit(3);
    const Result<bool> reopened = logger.ReopenFile();
    if (reopened.ok()) _exit(4);
    std::fputs(reopened.error().text().c_str(), stderr);
    logger.Info("after");
  });
  ASSERT_EQ(child.status, 0) << child.err;
  // The comparison is exact, so nothing else may have been written to standard error, and the text
  // carries no trailing newline.
  EXPECT_EQ(child.err, "open sink " + Quote(file) + ": open " + file + ": Is a directory");
  EXPECT_THAT(ReadFile(moved),
              MatchesRegex(RecordLine("info", R"("msg":"before")") + RecordLine("info", R"("msg":"after")")));
}

TEST(LoggerReopenTest, WithoutAFileThereIsNothingToReopen) {
  // Both a logger without destinations and one with standard output alone answer ok with false:
  // having no file is not an error, just nothing to reopen.
  for (const Logger& logger : {Logger(), MustInit({.File = "", .UseStdout = true})}) {
    const Result<bool> reopened = logger.ReopenFile();
    ASSERT_TRUE(reopened.ok());
    EXPECT_FALSE(reopened.value());
  }
}

}  // namespace
}  // namespace qnh::log
