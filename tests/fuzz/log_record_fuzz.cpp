// Fuzz target: the log record encoder.
//
// The input is a list of texts, each one length byte and that many bytes
// (the last one cut short by the input's end): the message, a task id, a
// context key and text, a field key and text, an error's text and the key
// and value of a loosely typed pair. Whatever bytes they hold, the record is
// exactly one line holding one JSON object, and parsing it back gives the
// members in their order with the texts as written, each byte that is not
// part of valid UTF-8 replaced by U+FFFD.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_check.h"
#include "log/testing.h"

namespace {

std::vector<std::string> Texts(const uint8_t* data, size_t size, size_t count) {
  std::vector<std::string> texts;
  size_t at = 0;
  while (texts.size() < count) {
    const size_t length = at < size ? data[at++] : 0;
    const size_t taken = std::min(length, size - at);
    texts.emplace_back(reinterpret_cast<const char*>(data) + at, taken);
    at += taken;
  }
  return texts;
}

// The length of the valid UTF-8 sequence at `at`, 0 for a byte that does
// not start one: no overlong forms, no surrogates, nothing above U+10FFFF.
size_t ValidSequence(std::string_view text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  size_t length = 0;
  uint32_t code = 0;
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) length = 2, code = lead & 0x1F;
  else if ((lead & 0xF0) == 0xE0) length = 3, code = lead & 0x0F;
  else if ((lead & 0xF8) == 0xF0) length = 4, code = lead & 0x07;
  else return 0;
  if (at + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    code = code << 6 | (byte(i) & 0x3F);
  }
  constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

// What a JSON reader gets back for `text`.
std::string AsRead(std::string_view text) {
  std::string out;
  for (size_t at = 0; at < text.size();) {
    const size_t length = ValidSequence(text, at);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++at;
    } else {
      out.append(text.substr(at, length));
      at += length;
    }
  }
  return out;
}

using Members = std::vector<std::pair<std::string, std::string>>;

// Reads one flat JSON object of string members, in order, keeping repeats.
class FlatObject : public nlohmann::json_sax<nlohmann::json> {
 public:
  Members members;
  bool flat = true;

  bool key(string_t& k) override {
    members.emplace_back(k, "");
    return true;
  }
  bool string(string_t& value) override { return Value(&value); }
  bool start_object(std::size_t) override { return ++depth_ == 1 || Value(nullptr); }
  bool end_object() override { return --depth_ >= 0; }
  bool null() override { return Value(nullptr); }
  bool boolean(bool) override { return Value(nullptr); }
  bool number_integer(number_integer_t) override { return Value(nullptr); }
  bool number_unsigned(number_unsigned_t) override { return Value(nullptr); }
  bool number_float(number_float_t, const string_t&) override { return Value(nullptr); }
  bool binary(binary_t&) override { return Value(nullptr); }
  bool start_array(std::size_t) override { return Value(nullptr); }
  bool end_array() override { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // Only strings are expected, and only as values of the one object.
  bool Value(const string_t* text) {
    if (text == nullptr || depth_ != 1 || members.empty()) return flat = false;
    members.back().second = *text;
    return true;
  }
  int depth_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> t = Texts(data, size, 9);
  const auto& [message, task_id, context_key, context_text, field_key, field_text, error_text, pair_key,
               pair_value] = std::tie(t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7], t[8]);

  // One for the whole run: a logger's sampling counters are costly to make.
  static qnh::log::testing::CapturedLog captured;
  captured.Clear();
  const qnh::log::Logger logger =
      captured.logger().WithTaskID(task_id).With(qnh::log::String(context_key, context_text));
  logger.Info(message, qnh::log::String(field_key, field_text), qnh::log::NamedError(qnh::Error::New(error_text)),
              pair_key, pair_value);

  const std::vector<std::string> lines = captured.Lines();
  FUZZ_CHECK(lines.size() == 1);
  FlatObject object;
  FUZZ_CHECK(nlohmann::json::sax_parse(lines[0], &object));
  FUZZ_CHECK(object.flat);

  Members expected{{"level", "info"}, {"ts", ""}, {"caller", ""}, {"msg", AsRead(message)},
                   {"task_id", AsRead(task_id)}, {AsRead(context_key), AsRead(context_text)},
                   {AsRead(field_key), AsRead(field_text)}};
  expected.emplace_back("error", AsRead(error_text));  // an error with an empty text is still one
  if (!pair_key.empty()) expected.emplace_back(AsRead(pair_key), AsRead(pair_value));
  FUZZ_CHECK(object.members.size() == expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    FUZZ_CHECK(object.members[i].first == expected[i].first);
    const bool varies = i == 1 || i == 2;  // the time and the call site
    FUZZ_CHECK(varies ? !object.members[i].second.empty() : object.members[i].second == expected[i].second);
  }
  return 0;
}
