// The generic JSON form of loosely typed values: what `Any` and the
// key/value pairs of a logging call give to a value of any type (texts,
// numbers, durations, times, errors, pointers and optionals, byte strings,
// lists as arrays, maps as objects), chosen at compile time from the type.
//
// Built on the record encoder's pieces (log/json_text.h). A value without
// a JSON form (NaN or an infinity anywhere inside it) is reported, not
// written. Everything in `detail` is internal to the logger.
#pragma once

#include <chrono>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "log/json_text.h"

namespace qnh::log::detail {

// Kinds of loosely typed values.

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
  } else if constexpr (Boolean<T> || Integer<T>) {
    AppendKeyText(out, value);  // a flag or a number is its own JSON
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
