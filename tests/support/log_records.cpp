#include "support/log_records.h"

#include <sstream>
#include <stdexcept>

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>

namespace qnh::testing {
namespace {

std::string Text(const google::protobuf::Value& value) {
  if (value.has_number_value()) return std::to_string(static_cast<long long>(value.number_value()));
  if (value.has_bool_value()) return value.bool_value() ? "true" : "false";
  return value.string_value();
}

LogRecord Parse(const std::string& line) {
  google::protobuf::Struct object;
  if (!google::protobuf::util::JsonStringToMessage(line, &object).ok()) {
    throw std::runtime_error("not a JSON record: " + line);
  }
  LogRecord record;
  for (const auto& [key, value] : object.fields()) {
    if (key == "level") record.level = Text(value);
    else if (key == "msg") record.msg = Text(value);
    else if (key != "ts" && key != "caller") record.fields[key] = Text(value);
  }
  return record;
}

}  // namespace

std::string LogRecord::Field(const std::string& key) const {
  const auto it = fields.find(key);
  return it == fields.end() ? "" : it->second;
}

std::ostream& operator<<(std::ostream& os, const LogRecord& record) {
  os << record.level << " \"" << record.msg << "\"";
  for (const auto& [key, value] : record.fields) os << " " << key << "=\"" << value << "\"";
  return os;
}

std::vector<LogRecord> ParseLogRecords(const std::string& text) {
  std::vector<LogRecord> records;
  std::istringstream lines(text);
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
