// Messages as bytes on the wire, for tests that hold an encoding or an
// answer to the exact byte.
#pragma once

#include <initializer_list>
#include <string>

namespace qnh::testing {

// The bytes given as numbers from 0 to 255.
inline std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// The GetReportResponse to task "abc" when every node component is healthy
// and no Cilium component was asked for: the task id, then the report with
// its four flags true and every Cilium status NOT_APPLICABLE.
inline const std::string kAllHealthyResponseToABC =
    Bytes({0x0a, 0x03, 'a', 'b', 'c', 0x22, 0x14, 0x0a, 0x08, 0x08, 0x01, 0x10, 0x01, 0x18,
           0x01, 0x20, 0x01, 0x1a, 0x08, 0x08, 0x03, 0x10, 0x03, 0x18, 0x03, 0x20, 0x03});

}  // namespace qnh::testing
