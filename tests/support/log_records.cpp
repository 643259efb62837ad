/*
 * Turns newline-separated JSON log lines into LogRecord values with nlohmann::json. "level" and
 * "msg" get their own members, "ts" and "caller" are dropped, and every other member becomes text
 * in `fields`. WithMessage filters parsed records by message, and operator<< prints one record on
 * a single line.
 */
#include "support/log_records.h"

#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace qnh::testing {
namespace {

// A field's value as text; objects and arrays, which records do not hold, as "".
std::string Text(const nlohmann::json& value) {
  // Numbers go through long long, so a fractional value loses its fraction: 1.5 becomes "1".
  if (value.is_number()) return std::to_string(value.get<long long>());
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  return value.is_string() ? value.get<std::string>() : "";
}

LogRecord Parse(const std::string& line) {
  // With exceptions off, bad JSON parses to a discarded value, which is not an object. So
  // malformed lines and valid non-objects such as arrays both reach the throw.
  const nlohmann::json object = nlohmann::json::parse(line, nullptr, false);
  if (!object.is_object()) throw std::runtime_error("not a JSON record: " + line);
  LogRecord record;
  for (const auto& [key, value] : object.items()) {
    if (key == "level") record.level = Text(value);
    else if (key == "msg") record.msg = Text(value);
    else if (key != "ts" && key != "caller") record.fields[key] = Text(value);
  }
  return record;
}

}  // namespace

std::string LogRecord::Field(const std::string& key) const {
  const auto it = fields.find(key);
  // A missing key and a key holding "" read the same.
  return it == fields.end() ? "" : it->second;
}

std::ostream& operator<<(std::ostream& os, const LogRecord& record) {
  os << record.level << " \"" << record.msg << "\"";
  // `fields` is a std::map, so members print in key order, not in the order the line had them.
  for (const auto& [key, value] : record.fields) os << " " << key << "=\"" << value << "\"";
  return os;
}

std::vector<LogRecord> ParseLogRecords(const std::string& text) {
  std::vector<LogRecord> records;
  std::istringstream lines(text);
  // A blank line between records is passed to Parse and throws. An empty text yields no records.
  for (std::string line; std::getline(lines, line);) records.push_back(Parse(line));
  return records;
}

std::vector<LogRecord> WithMessage(const std::vector<LogRecord>& records, const std::string& msg) {
  std::vector<LogRecord> found;
  for (const LogRecord& record : records) {
    if (record.msg == msg) found.push_back(record);
  }
  return found;
}

}  // namespace qnh::testing
