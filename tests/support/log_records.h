// The JSON records a program wrote, one a line, read back for tests: each
// record's level, message and other members, with the members that vary
// from run to run ("ts", "caller") left out.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace qnh::testing {

struct LogRecord {
  std::string level;
  std::string msg;
  // Every other member as text: numbers in decimal, booleans as true or false.
  std::map<std::string, std::string> fields;

  bool operator==(const LogRecord&) const = default;
  // Member `key` of `fields`; "" when the record has none.
  std::string Field(const std::string& key) const;
};

std::ostream& operator<<(std::ostream& os, const LogRecord& record);

// The records in `text`, one JSON object a line; throws std::runtime_error
// on a line that is not one.
std::vector<LogRecord> ParseLogRecords(const std::string& text);

// The records whose message is `msg`.
std::vector<LogRecord> WithMessage(const std::vector<LogRecord>& records, const std::string& msg);

}  // namespace qnh::testing
