// JSON text for log records.
//
// The exact bytes that a record shows for strings, numbers, durations,
// timestamps and byte strings, and the generic JSON form that `Any` gives to
// other values (lists as arrays, maps as objects). Operators' log pipelines
// parse these bytes, so every rule here is deliberate: see the comments on
// each function. Everything in `detail` is internal to the logger.
#pragma once

#include <chrono>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>

#include "errors/error.h"

namespace qnh::log::detail {

// A record is formed in a buffer of its caller's own, on the stack while
// it fits. Appends are inline: a record is built from many small pieces.
class Buffer {
 public:
  Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  void append(std::string_view text) {
    if (text.empty()) return;  // its data may be null, which memcpy must not get
    if (text.size() > capacity_ - size_) Grow(text.size());
    std::memcpy(data_ + size_, text.data(), text.size());
    size_ += text.size();
  }
  void append(const char* begin, const char* end) { append(std::string_view(begin, static_cast<size_t>(end - begin))); }
  void push_back(char c) {
    if (size_ == capacity_) Grow(1);
    data_[size_++] = c;
  }
  void clear() { size_ = 0; }
  const char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  void Grow(size_t extra);

  // The bookkeeping first: a record then touches one stretch of the stack.
  char* data_ = inline_;
  size_t size_ = 0;
  size_t capacity_ = sizeof inline_;
  std::unique_ptr<char[]> heap_;
  char inline_[1024];
};

inline std::string_view View(const Buffer& buffer) { return {buffer.data(), buffer.size()}; }

// `text` in double quotes. Quotation mark, backslash and control bytes are
// escaped; each byte that is not part of a valid UTF-8 sequence becomes
// \ufffd. Everything else, DEL, '/', '<', '>' and '&' included, is copied.
void AppendQuoted(Buffer& out, std::string_view text);
// The same without the quotes.
void AppendEscaped(Buffer& out, std::string_view text);

// The length of the valid UTF-8 sequence at `bytes` (2 to 4), 0 when the
// first byte does not start one (overlong forms and surrogates included).
size_t Utf8SequenceLength(const unsigned char* bytes, size_t available);

// `,"key":`, the opening of every member after "msg".
void AppendKey(Buffer& out, std::string_view key, std::string_view suffix = {});

void AppendInt(Buffer& out, int64_t value);
void AppendUint(Buffer& out, uint64_t value);

// The shortest decimal that reads back to `value`, without exponent; "NaN",
// "+Inf" and "-Inf" for the values that have no decimal. Unquoted.
void AppendFloatText(Buffer& out, double value);
void AppendFloatText(Buffer& out, float value);
// The same as a JSON value: a number, or the special texts as strings.
void AppendFloatValue(Buffer& out, double value);
void AppendFloatValue(Buffer& out, float value);

// "0s", "250ms", "1.5µs", "2m0s", "72h3m0.5s", "-1s". Unquoted.
void AppendDuration(Buffer& out, int64_t nanoseconds);

// "2024-03-01T12:30:45.123+0100" ("Z" for offset zero), milliseconds cut.
// Unquoted.
void AppendTimestamp(Buffer& out, int64_t unix_nanoseconds, int32_t utc_offset_seconds);

// The local zone's offset from UTC at `unix_seconds`.
int32_t LocalUtcOffset(int64_t unix_seconds);

// Standard, padded Base64. Unquoted.
void AppendBase64(Buffer& out, std::string_view bytes);

// ---- Kinds of loosely typed values ----

template <class T>
using Bare = std::remove_cvref_t<T>;

template <class T>
concept Absent = std::same_as<Bare<T>, std::nullptr_t> || std::same_as<Bare<T>, std::nullopt_t>;
template <class T>
concept Text = !Absent<T> && std::is_convertible_v<const T&, std::string_view>;
template <class T>
concept Boolean = std::same_as<Bare<T>, bool>;
template <class T>
concept Integer = std::is_integral_v<Bare<T>> && !Boolean<T>;
template <class T>
concept Floating = std::is_floating_point_v<Bare<T>>;

template <class T>
struct IsDuration : std::false_type {};
template <class Rep, class Period>
struct IsDuration<std::chrono::duration<Rep, Period>> : std::true_type {};
template <class T>
concept Duration = IsDuration<Bare<T>>::value;

template <class T>
struct IsSystemTime : std::false_type {};
template <class D>
struct IsSystemTime<std::chrono::time_point<std::chrono::system_clock, D>> : std::true_type {};
template <class T>
concept TimePoint = IsSystemTime<Bare<T>>::value;

template <class T>
concept ErrorValue = std::same_as<Bare<T>, qnh::Error>;

// A value with a text form of its own.
template <class T>
concept HasString = requires(const T& value) {
  { value.String() } -> std::convertible_to<std::string_view>;
};

// Pointers, smart pointers and optionals: absent, or something to dereference.
template <class T>
concept Nullable = !Text<T> && !ErrorValue<T> && requires(const T& value) {
  static_cast<bool>(value);
  *value;
};

template <class T>
concept Bytes = !Text<T> && std::ranges::contiguous_range<const Bare<T>> &&
                (std::same_as<std::ranges::range_value_t<Bare<T>>, uint8_t> ||
                 std::same_as<std::ranges::range_value_t<Bare<T>>, std::byte>);

template <class T>
concept MapLike = !Text<T> && std::ranges::input_range<const Bare<T>> && requires {
  typename Bare<T>::key_type;
  typename Bare<T>::mapped_type;
};

template <class T>
concept List = !Text<T> && !Bytes<T> && !MapLike<T> && std::ranges::input_range<const Bare<T>>;

template <class>
inline constexpr bool kUnsupported = false;

inline std::string_view AsBytes(const auto& bytes) {
  return {reinterpret_cast<const char*>(std::ranges::data(bytes)), std::ranges::size(bytes)};
}

inline int64_t ToNanoseconds(const auto& duration) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
}

inline void AppendLocalTime(Buffer& out, const auto& time_point) {
  const int64_t ns = ToNanoseconds(time_point.time_since_epoch());
  AppendTimestamp(out, ns, LocalUtcOffset(std::chrono::floor<std::chrono::seconds>(time_point)
                                              .time_since_epoch()
                                              .count()));
}

// `value`'s text form when it serves as a key: texts unchanged, numbers in
// decimal, flags as true/false, absent values as "<nil>".
template <class T>
void AppendKeyText(Buffer& out, const T& value);

// The generic JSON form of `value`. Returns false with `failure` set when the
// value has none (NaN or an infinity anywhere inside it).
template <class T>
bool AppendJson(Buffer& out, const T& value, std::string& failure);

template <class T>
void AppendKeyText(Buffer& out, const T& value) {
  if constexpr (Absent<T>) {
    out.append(std::string_view("<nil>"));
  } else if constexpr (std::is_pointer_v<T> && Text<T>) {
    out.append(value ? std::string_view(value) : std::string_view("<nil>"));
  } else if constexpr (Text<T>) {
    out.append(std::string_view(value));
  } else if constexpr (Boolean<T>) {
    out.append(std::string_view(value ? "true" : "false"));
  } else if constexpr (Integer<T>) {
    if constexpr (std::is_signed_v<T>) AppendInt(out, value);
    else AppendUint(out, value);
  } else if constexpr (Floating<T>) {
    if constexpr (std::same_as<T, float>) AppendFloatText(out, value);
    else AppendFloatText(out, static_cast<double>(value));
  } else if constexpr (Duration<T>) {
    AppendDuration(out, ToNanoseconds(value));
  } else if constexpr (TimePoint<T>) {
    AppendLocalTime(out, value);
  } else if constexpr (ErrorValue<T>) {
    out.append(value ? std::string_view(value.text()) : std::string_view("<nil>"));
  } else if constexpr (HasString<T>) {
    const auto& text = value.String();
    out.append(std::string_view(text));
  } else if constexpr (Nullable<T>) {
    if (!value) out.append(std::string_view("<nil>"));
    else AppendKeyText(out, *value);
  } else {
    std::string failure;
    if (!AppendJson(out, value, failure)) out.append(failure);
  }
}

template <class T>
bool AppendJson(Buffer& out, const T& value, std::string& failure) {
  if constexpr (Absent<T>) {
    out.append(std::string_view("null"));
  } else if constexpr (std::is_pointer_v<T> && Text<T>) {
    if (value) AppendQuoted(out, value);
    else out.append(std::string_view("null"));
  } else if constexpr (Text<T>) {
    AppendQuoted(out, value);
  } else if constexpr (Boolean<T>) {
    out.append(std::string_view(value ? "true" : "false"));
  } else if constexpr (Integer<T>) {
    if constexpr (std::is_signed_v<T>) AppendInt(out, value);
    else AppendUint(out, value);
  } else if constexpr (Floating<T>) {
    if (!std::isfinite(value)) {
      Buffer text;
      AppendKeyText(text, value);
      failure = "json: unsupported value: " + std::string(View(text));
      return false;
    }
    AppendKeyText(out, value);
  } else if constexpr (Duration<T> || TimePoint<T>) {
    Buffer text;
    AppendKeyText(text, value);
    AppendQuoted(out, View(text));
  } else if constexpr (ErrorValue<T>) {
    if (value) AppendQuoted(out, value.text());
    else out.append(std::string_view("null"));
  } else if constexpr (HasString<T>) {
    const auto& text = value.String();
    AppendQuoted(out, text);
  } else if constexpr (Nullable<T>) {
    if (!value) {
      out.append(std::string_view("null"));
      return true;
    }
    return AppendJson(out, *value, failure);
  } else if constexpr (Bytes<T>) {
    out.push_back('"');
    AppendBase64(out, AsBytes(value));
    out.push_back('"');
  } else if constexpr (MapLike<T>) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, element] : value) {
      if (!first) out.push_back(',');
      first = false;
      Buffer key_text;
      AppendKeyText(key_text, key);
      AppendQuoted(out, View(key_text));
      out.push_back(':');
      if (!AppendJson(out, element, failure)) return false;
    }
    out.push_back('}');
  } else if constexpr (List<T>) {
    out.push_back('[');
    bool first = true;
    for (const auto& element : value) {
      if (!first) out.push_back(',');
      first = false;
      if (!AppendJson(out, element, failure)) return false;
    }
    out.push_back(']');
  } else {
    static_assert(kUnsupported<T>, "this type has no JSON form for the logger");
  }
  return true;
}

// `,"key":<json>`, or `,"keyError":"<failure>"` when the value has no JSON form.
template <class T>
void AppendJsonMember(Buffer& out, std::string_view key, const T& value) {
  Buffer json;
  std::string failure;
  if (AppendJson(json, value, failure)) {
    AppendKey(out, key);
    out.append(View(json));
  } else {
    AppendKey(out, key, "Error");
    AppendQuoted(out, failure);
  }
}

}  // namespace qnh::log::detail
