// The probes' libraries for a test binary that calls the probes without
// the command's start-up: initialised before the first test, as the
// command does before the first probe, and released after the last.
// Linked into such a binary as an object, it registers itself.
#include <gtest/gtest.h>

#include <optional>

#include "probes/libraries.h"

namespace qnh::testing {
namespace {

class ProbeLibrariesEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    libraries_.emplace();
    const Error err = libraries_->Init();
    ASSERT_FALSE(err) << err.text();
  }
  void TearDown() override { libraries_.reset(); }

 private:
  std::optional<healthzcheck::ProbeLibraries> libraries_;
};

::testing::Environment* const kRegistered = ::testing::AddGlobalTestEnvironment(new ProbeLibrariesEnvironment);

}  // namespace
}  // namespace qnh::testing
