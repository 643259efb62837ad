// Many threads logging at once through the root and derived loggers: every
// line is one whole JSON object, none is lost or mixed with another, and
// both destinations receive the records in the same order.
#include <gtest/gtest.h>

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

  std::ifstream in(file, std::ios::binary);
  std::stringstream file_contents;
  file_contents << in.rdbuf();
  EXPECT_EQ(file_contents.str(), child.out);  // same records, same order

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

}  // namespace
}  // namespace qnh::log
