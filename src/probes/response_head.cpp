#include "probes/response_head.h"

#include <cctype>

namespace qnh::healthzcheck {

namespace {

bool IsDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// The code of "HTTP/1.<digit> <3 digits>[ <reason>]"; 0 when the line is not a status line.
long StatusOf(std::string_view line) {
  constexpr std::string_view kVersion = "HTTP/1.";
  if (line.size() < 12 || line.substr(0, kVersion.size()) != kVersion || !IsDigit(line[7]) || line[8] != ' ' ||
      !IsDigit(line[9]) || !IsDigit(line[10]) || !IsDigit(line[11]) || (line.size() > 12 && line[12] != ' ')) {
    return 0;
  }
  return (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
}

// Takes the next line off `rest`, without its line end; false when no full line is left.
bool NextLine(std::string_view& rest, std::string_view& line) {
  const size_t end = rest.find('\n');
  if (end == std::string_view::npos) return false;
  line = rest.substr(0, end);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  rest.remove_prefix(end + 1);
  return true;
}

}  // namespace

ResponseHead ScanResponseHead(std::string_view received) {
  std::string_view rest = received, line;
  for (;;) {
    if (!NextLine(rest, line)) return {};
    const long status = StatusOf(line);
    if (status < 100) return {ResponseHead::State::kMalformed};
    do {
      if (!NextLine(rest, line)) return {};
    } while (!line.empty());
    if (status >= 200) return {ResponseHead::State::kComplete, status};
  }
}

}  // namespace qnh::healthzcheck
