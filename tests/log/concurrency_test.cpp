// Many threads logging at once through the root and derived loggers: every
// line is one whole JSON object, none is lost or mixed with another, and
// both destinations receive the records in the same order, also while the
// file is rotated and reopened under them.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/json_check.h"
#include "log/logger.h"
#include "support/child_process.h"
#include "log/testing.h"

namespace qnh::log {
namespace {

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

TEST(ConcurrencyTest, WholeRecordsInTheSameOrderEverywhere) {
  constexpr int kThreads = 8, kPerThread = 400;
  qnh::testing::TempDir dir;
  const std::string file = dir.path() + "/app.log";
  const auto child = qnh::testing::RunInChild([&] {
    auto root = testing::InitLoggerWithSeams({.File = file, .UseStdout = true},
                                             {.clock = {}, .sampling = false});
    if (!root.ok()) _exit(2);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const Logger logger = root.value().WithTaskID("task-" + std::to_string(t));
        // Long enough values that a torn write would show.
        const std::string payload(300 + 50 * t, static_cast<char>('a' + t));
        for (int i = 0; i < kPerThread; ++i) {
          logger.Warn("probe \"x\"\nfailed", Int("i", i), String("payload", payload), "attempt", i % 3);
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
  });
  ASSERT_EQ(child.status, 0) << child.err;

  EXPECT_EQ(ReadFile(file), child.out);  // same records, same order

  const auto lines = SplitLines(child.out);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kPerThread));
  std::set<std::string> seen;
  for (const std::string& line : lines) {
    ASSERT_TRUE(testing::JsonCheck::IsObject(line)) << line;
    const size_t task = line.find(R"("task_id":"task-)");
    const size_t i = line.find(R"("i":)");
    ASSERT_NE(task, std::string::npos);
    ASSERT_NE(i, std::string::npos);
    seen.insert(line.substr(task, 20) + line.substr(i, line.find(',', i) - i));
  }
  EXPECT_EQ(seen.size(), lines.size());  // every record once
}

// The daemon reopens its file on SIGHUP while report threads log: the
// rotated files, oldest first, then the current one, hold exactly what
// standard output got, in its order.
TEST(ConcurrencyTest, ReopeningDuringABurstLosesAndTearsNothing) {
  constexpr int kThreads = 4, kPerThread = 1000;
  qnh::testing::TempDir dir;
  const std::string file = dir.path() + "/app.log";
  const auto child = qnh::testing::RunInChild([&] {
    auto root = testing::InitLoggerWithSeams({.File = file, .UseStdout = true}, {.clock = {}, .sampling = false});
    if (!root.ok()) _exit(2);
    std::atomic<int> writing{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const Logger logger = root.value().WithTaskID("task-" + std::to_string(t));
        const std::string payload(200 + 100 * t, static_cast<char>('a' + t));
        for (int i = 0; i < kPerThread; ++i) logger.Warn("probe failed", Int("i", i), String("payload", payload));
        --writing;
      });
    }
    // As logrotate does: move the file away, then have it reopened.
    int rotations = 0;
    do {
      ++rotations;
      if (std::rename(file.c_str(), (file + "." + std::to_string(rotations)).c_str()) != 0) _exit(3);
      const Result<bool> reopened = root.value().ReopenFile();
      if (!reopened.ok() || !reopened.value()) _exit(4);
    } while (writing > 0);
    for (std::thread& thread : threads) thread.join();
  });
  ASSERT_EQ(child.status, 0) << child.err;

  std::string rotated;
  int rotations = 0;
  for (std::string path; ::access((path = file + "." + std::to_string(rotations + 1)).c_str(), F_OK) == 0;) {
    rotated += ReadFile(path);
    ++rotations;
  }
  EXPECT_GT(rotations, 1);
  EXPECT_EQ(rotated + ReadFile(file), child.out);
  const auto lines = SplitLines(child.out);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kPerThread));
  for (const std::string& line : lines) ASSERT_TRUE(testing::JsonCheck::IsObject(line)) << line;
}

}  // namespace
}  // namespace qnh::log
