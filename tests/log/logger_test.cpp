/*
 * Smoke test: one Warn record with a task id, a named error and a loose pair is captured as
 * exactly one line, then printed.
 */
#include "log/logger.h"

#include <gtest/gtest.h>

#include "log/testing.h"

namespace qnh::log {
namespace {

TEST(LoggerSmoke, WritesRecord) {
  testing::CapturedLog captured;
  captured.logger().WithTaskID("t1").Warn("x healthcheck failed", NamedError(qnh::Error::New("boom")), "k", 3);
  ASSERT_EQ(captured.Lines().size(), 1u);
  std::puts(captured.Lines()[0].c_str());
}

}  // namespace
}  // namespace qnh::log
