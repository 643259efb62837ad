#include "probes/failure_reason.h"

#include <optional>

namespace qnh::healthzcheck {
namespace {

using Marks = std::array<Error, kFailureReasonNames.size()>;

// Made on first use, so that sentinels built from them at start-up (in any
// order of initialisation) find them.
const Marks& AllMarks() {
  static const Marks marks = [] {
    Marks made;
    for (size_t i = 0; i < made.size(); ++i) made[i] = Error::New(std::string(kFailureReasonNames[i]));
    return made;
  }();
  return marks;
}

// The first mark met walking `err` and its causes depth first, outer before inner.
std::optional<FailureReason> FirstMark(const Error& err, const Marks& marks) {
  for (size_t i = 0; i < marks.size(); ++i) {
    if (err == marks[i]) return static_cast<FailureReason>(i);
  }
  for (const Error& cause : err.causes()) {
    if (std::optional<FailureReason> found = FirstMark(cause, marks)) return found;
  }
  return std::nullopt;
}

}  // namespace

const Error& ReasonMark(FailureReason reason) { return AllMarks()[static_cast<size_t>(reason)]; }

Error WithReason(const Error& err, FailureReason reason) {
  if (!err) return err;
  return Error::WithCause(err.text(), Error::Join({ReasonMark(reason), err}));
}

FailureReason ReasonOf(const Error& err) { return FirstMark(err, AllMarks()).value_or(FailureReason::kProtocol); }

}  // namespace qnh::healthzcheck
