// Finds the status of an HTTP/1.x response in the bytes received so far.
//
// For a client that needs the status only: it scans the status line and
// header lines up to the empty line that ends the final header block,
// skipping interim 1xx blocks, and reads nothing of the body. Lines may end
// in CRLF or LF alone, as HTTP/1.1 clients accept.
#pragma once

#include <string_view>

namespace qnh::healthzcheck {

struct ResponseHead {
  enum class State { kIncomplete, kComplete, kMalformed };
  State state = State::kIncomplete;
  long status = 0;  // the final status, once complete
};

ResponseHead ScanResponseHead(std::string_view received);

}  // namespace qnh::healthzcheck
