// Ready-made structured fields: a key and a typed value.
//
// Callers build fields with the makers below (`String("url", url)`,
// `Int("attempt", n)`, `NamedError(err)`) and pass them to the logger's level
// methods or `With`. A field owns its key and value, so it may be kept and
// reused; its JSON text is produced when a record is written.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "log/json_value.h"

namespace qnh::log {

class Field {
 public:
  enum class Kind : uint8_t {
    kNone,  // writes nothing (NamedError of an empty error)
    kString,
    kInt,
    kUint,
    kFloat64,
    kFloat32,
    kBool,
    kBinary,    // text holds the raw bytes
    kDuration,  // integer holds nanoseconds
    kTime,      // integer holds Unix nanoseconds, utc_offset the value's zone
    kJson,      // text holds finished JSON
    kError,     // error's text, read when the record is written
  };

  Field() = default;
  Field(std::string_view key, Kind kind) : key(key), kind(kind) {}

  std::string key;
  Kind kind = Kind::kNone;
  std::string text;
  int64_t integer = 0;
  uint64_t unsigned_integer = 0;
  double floating = 0;
  int32_t utc_offset = 0;
  bool flag = false;
  qnh::Error error;  // shared, not copied: an error's text may be long
};

namespace detail {
// Appends `,"key":value`; nothing for a field of kind kNone.
void AppendField(Buffer& out, const Field& field);
}  // namespace detail

inline Field String(std::string_view key, std::string_view value) {
  Field field(key, Field::Kind::kString);
  field.text = value;
  return field;
}

inline Field Int64(std::string_view key, int64_t value) {
  Field field(key, Field::Kind::kInt);
  field.integer = value;
  return field;
}
inline Field Int(std::string_view key, int64_t value) { return Int64(key, value); }
inline Field Int32(std::string_view key, int32_t value) { return Int64(key, value); }
inline Field Int16(std::string_view key, int16_t value) { return Int64(key, value); }
inline Field Int8(std::string_view key, int8_t value) { return Int64(key, value); }

inline Field Uint64(std::string_view key, uint64_t value) {
  Field field(key, Field::Kind::kUint);
  field.unsigned_integer = value;
  return field;
}
inline Field Uint(std::string_view key, uint64_t value) { return Uint64(key, value); }
inline Field Uint32(std::string_view key, uint32_t value) { return Uint64(key, value); }
inline Field Uint16(std::string_view key, uint16_t value) { return Uint64(key, value); }
inline Field Uint8(std::string_view key, uint8_t value) { return Uint64(key, value); }

inline Field Float64(std::string_view key, double value) {
  Field field(key, Field::Kind::kFloat64);
  field.floating = value;
  return field;
}
// Kept as a float's value so that it prints with a float's shortest digits.
inline Field Float32(std::string_view key, float value) {
  Field field(key, Field::Kind::kFloat32);
  field.floating = value;
  return field;
}

inline Field Bool(std::string_view key, bool value) {
  Field field(key, Field::Kind::kBool);
  field.flag = value;
  return field;
}

inline Field Binary(std::string_view key, std::string_view bytes) {
  Field field(key, Field::Kind::kBinary);
  field.text = bytes;
  return field;
}
inline Field Binary(std::string_view key, std::span<const uint8_t> bytes) {
  return Binary(key, detail::AsBytes(bytes));
}
inline Field Binary(std::string_view key, std::span<const std::byte> bytes) {
  return Binary(key, detail::AsBytes(bytes));
}

inline Field Duration(std::string_view key, std::chrono::nanoseconds value) {
  Field field(key, Field::Kind::kDuration);
  field.integer = value.count();
  return field;
}

// A point in time in an explicit zone, given as its offset from UTC.
inline Field Time(std::string_view key, std::chrono::system_clock::time_point value,
                  std::chrono::seconds utc_offset) {
  Field field(key, Field::Kind::kTime);
  field.integer = detail::ToNanoseconds(value.time_since_epoch());
  field.utc_offset = static_cast<int32_t>(utc_offset.count());
  return field;
}
// A point in time in the process's local zone.
inline Field Time(std::string_view key, std::chrono::system_clock::time_point value) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(value).time_since_epoch();
  return Time(key, value, std::chrono::seconds(detail::LocalUtcOffset(seconds.count())));
}

// The error's full text under the key "error"; a field that writes nothing
// for an empty error.
inline Field NamedError(const qnh::Error& err) {
  if (!err) return Field();
  Field field("error", Field::Kind::kError);
  field.error = err;
  return field;
}

// `value.String()`, or "<nil>" when `value` is a null pointer. A String()
// that throws gives the member "<key>Error" with the exception's text.
template <typename T>
Field Stringer(std::string_view key, const T& value) {
  try {
    if constexpr (detail::Nullable<T>) {
      if (!value) return String(key, "<nil>");
      return Stringer(key, *value);
    } else {
      const auto& text = value.String();
      return String(key, text);
    }
  } catch (const std::exception& e) {
    return String(std::string(key) + "Error", e.what());
  }
}

// Any value: null when absent, its text form when it has one (String()),
// otherwise its generic JSON form (lists as arrays, maps as objects). A value
// without JSON form (NaN inside a list) gives the member "<key>Error".
template <typename T>
Field Any(std::string_view key, const T& value) {
  detail::Buffer json;
  std::string failure;
  if (!detail::AppendJson(json, value, failure)) return String(std::string(key) + "Error", failure);
  Field field(key, Field::Kind::kJson);
  field.text = detail::View(json);
  return field;
}

}  // namespace qnh::log
