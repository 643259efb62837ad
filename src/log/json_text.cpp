/*
 * Writes the exact bytes of log record pieces into a caller's Buffer: escaped and quoted strings,
 * integers, shortest round-trip floats, durations, local timestamps and Base64. Every function
 * only appends and never clears what the buffer already holds. The unnamed-namespace helpers
 * (fixed-width digits, floor division, civil dates, scaled decimals) are shared by the duration
 * and timestamp writers. AppendEscaped uses SkipPlain to find bytes that need work and
 * Utf8SequenceLength to decide which high bytes are kept. Buffer::Grow holds this file's only
 * allocation.
 */
#include "log/json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>

#include "base/escape.h"

namespace qnh::log::detail {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// True for bytes that a JSON string cannot hold as they are, or that start
// a multi-byte sequence to be checked.
constexpr bool NeedsCare(unsigned char byte) { return byte < 0x20 || byte == '"' || byte == '\\' || byte >= 0x80; }

// The index of the first byte from `i` on that needs care, eight at a time:
// most text is plain ASCII without quotes or backslashes.
size_t SkipPlain(const unsigned char* bytes, size_t size, size_t i) {
  // Each constant repeats one byte value in all eight lanes of a 64-bit word, so one subtraction
  // or XOR tests eight bytes at once.
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
  for (; i + 8 <= size; i += 8) {
    uint64_t word;
    std::memcpy(&word, bytes + i, 8);
    const uint64_t control = word - kOnes * 0x20;              // high bit set where a byte is below 0x20
    const uint64_t quote = (word ^ (kOnes * '"')) - kOnes;      // ... where a byte is '"'
    const uint64_t backslash = (word ^ (kOnes * '\\')) - kOnes;  // ... where a byte is '\\'
    // A borrow between lanes can flag a plain byte, but that only ends the fast loop early; the
    // byte loop below then finds the exact index. Masking with ~word keeps bytes from 0x80 on from
    // counting as matches, and OR-ing word in flags them on their own.
    if ((((control | quote | backslash) & ~word) | word) & kHighs) break;  // or any byte from 0x80 on
  }
  while (i < size && !NeedsCare(bytes[i])) ++i;
  return i;
}

// Writes exactly `width` digits, zero-padded, with any higher digits dropped: 7 with width 3 gives
// "007". `width` must not exceed 20.
void AppendDigits(Buffer& out, uint64_t value, int width) {
  char digits[20];
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(digits, digits + width);
}

template <class Float>
void AppendFloat(Buffer& out, Float value, bool quote_specials) {
  // With quote_specials, NaN becomes "\"NaN\"", a JSON string; without it, the bare text NaN.
  if (!std::isfinite(value)) {
    const std::string_view text = std::isnan(value) ? "NaN" : value > 0 ? "+Inf" : "-Inf";
    if (quote_specials) out.push_back('"');
    out.append(text);
    if (quote_specials) out.push_back('"');
    return;
  }
  // Shortest round-trip digits in plain notation: at most 309 integer digits
  // for a double, or the leading zeros of the smallest subnormals.
  char text[400];
  // Fixed format without a precision gives the shortest digits that read back to the same value,
  // so 1e21 is written as 1000000000000000000000.
  const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
  out.append(text, result.ptr);
}

// The days since 1970-01-01 as a civil date (proleptic Gregorian).
struct CivilDate {
  int64_t year;
  unsigned month, day;
};
CivilDate CivilFromDays(int64_t days) {
  // Moves the epoch to 0000-03-01 so that a leap day falls at the end of a counted year, and
  // splits days into 400-year eras of 146097 days. Trace for days 0: era 4, day of era 135080,
  // year of era 369, day of year 306, mp 10, which gives month 1, day 1 and year 369+1600+1 =
  // 1970.
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto day_of_era = static_cast<unsigned>(days - era * 146097);
  const unsigned year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const unsigned mp = (5 * day_of_year + 2) / 153;
  const unsigned day = day_of_year - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<int64_t>(year_of_era) + era * 400 + (month <= 2), month, day};
}

// Rounds toward negative infinity, unlike `/`: FloorDiv(-1, 86400) is -1, so the second before the
// epoch is day -1 at 23:59:59.
int64_t FloorDiv(int64_t value, int64_t divisor) {
  const int64_t quotient = value / divisor;
  return (value % divisor != 0 && (value < 0) != (divisor < 0)) ? quotient - 1 : quotient;
}

// "2024-03-01T12:30:45" for a second counted in the target zone.
void AppendDateTime(Buffer& out, int64_t zoned_seconds) {
  const int64_t days = FloorDiv(zoned_seconds, 86400);
  const int64_t second_of_day = zoned_seconds - days * 86400;
  const CivilDate date = CivilFromDays(days);
  // Four digits cover years 0 to 9999.
  AppendDigits(out, static_cast<uint64_t>(date.year), 4);
  out.push_back('-');
  AppendDigits(out, date.month, 2);
  out.push_back('-');
  AppendDigits(out, date.day, 2);
  out.push_back('T');
  AppendDigits(out, static_cast<uint64_t>(second_of_day / 3600), 2);
  out.push_back(':');
  AppendDigits(out, static_cast<uint64_t>(second_of_day / 60 % 60), 2);
  out.push_back(':');
  AppendDigits(out, static_cast<uint64_t>(second_of_day % 60), 2);
}

// "Z" for UTC, else "+hhmm" or "-hhmm".
void AppendZone(Buffer& out, int32_t utc_offset_seconds) {
  if (utc_offset_seconds == 0) {
    out.push_back('Z');
    return;
  }
  out.push_back(utc_offset_seconds < 0 ? '-' : '+');
  // Seconds below a whole minute are dropped: 3600 gives "+0100" and -16200 gives "-0430".
  const int32_t minutes = (utc_offset_seconds < 0 ? -utc_offset_seconds : utc_offset_seconds) / 60;
  AppendDigits(out, static_cast<uint64_t>(minutes / 60), 2);
  AppendDigits(out, static_cast<uint64_t>(minutes % 60), 2);
}

// Writes `value` / 10^`scale` with its fraction's trailing zeros (and a bare
// point) left out.
void AppendScaled(Buffer& out, uint64_t value, int scale) {
  // `scale` is at most 9 at every call here, so the divisor cannot overflow.
  uint64_t divisor = 1;
  for (int i = 0; i < scale; ++i) divisor *= 10;
  AppendUint(out, value / divisor);
  uint64_t fraction = value % divisor;
  if (fraction == 0) return;
  int digits = scale;
  // Trailing zeros come off the fraction and also off its width: 1500 at scale 3 gives "1", then
  // fraction 500 becomes 5 with 1 digit, so the result is "1.5".
  while (fraction % 10 == 0) {
    fraction /= 10;
    --digits;
  }
  out.push_back('.');
  AppendDigits(out, fraction, digits);
}

}  // namespace

void Buffer::Grow(size_t extra) {
  // Doubles the capacity, or grows to exactly what is needed if that is more. The old contents are
  // copied before heap_ is replaced, because data_ may still point into the old heap block, which
  // the move frees.
  const size_t capacity = std::max(capacity_ * 2, size_ + extra);
  std::unique_ptr<char[]> grown(new char[capacity]);  // no need to zero it
  std::memcpy(grown.get(), data_, size_);
  heap_ = std::move(grown);
  data_ = heap_.get();
  capacity_ = capacity;
}

void AppendEscaped(Buffer& out, std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  // Unchanged runs are not copied byte by byte; each run goes out in one append just before the
  // next escape, or at the end.
  size_t copied = 0;  // bytes before this index are already in `out`
  for (size_t i = SkipPlain(bytes, size, 0); i < size; i = SkipPlain(bytes, size, i)) {
    const unsigned char byte = bytes[i];
    if (byte >= 0x80) {
      const size_t length = Utf8SequenceLength(bytes + i, size - i);
      // A valid multi-byte sequence is skipped over whole and left to be copied with its run.
      if (length != 0) {
        i += length;
        continue;
      }
    }
    out.append(text.data() + copied, text.data() + i);
    switch (byte) {
      case '"': out.append(std::string_view("\\\"")); break;
      case '\\': out.append(std::string_view("\\\\")); break;
      case '\n': out.append(std::string_view("\\n")); break;
      case '\r': out.append(std::string_view("\\r")); break;
      case '\t': out.append(std::string_view("\\t")); break;
      default:
        if (byte >= 0x80) {
          out.append(std::string_view("\\ufffd"));
        } else {
          const char escape[] = {'\\', 'u', '0', '0', kHexDigits[byte >> 4], kHexDigits[byte & 0xf]};
          out.append(escape, escape + sizeof escape);
        }
    }
    copied = ++i;
  }
  out.append(text.data() + copied, text.data() + size);
}

void AppendQuoted(Buffer& out, std::string_view text) {
  out.push_back('"');
  AppendEscaped(out, text);
  out.push_back('"');
}

void AppendKey(Buffer& out, std::string_view key, std::string_view suffix) {
  out.push_back(',');
  out.push_back('"');
  AppendEscaped(out, key);
  // The suffix is escaped straight after the key inside the same quotes, which gives members such
  // as "keyError".
  AppendEscaped(out, suffix);
  out.append(std::string_view("\":"));
}

void AppendInt(Buffer& out, int64_t value) {
  // Twenty bytes hold the longest int64 text, -9223372036854775808, and the longest uint64 text.
  char text[20];
  const auto result = std::to_chars(text, text + sizeof text, value);
  out.append(text, result.ptr);
}

void AppendUint(Buffer& out, uint64_t value) {
  char text[20];
  const auto result = std::to_chars(text, text + sizeof text, value);
  out.append(text, result.ptr);
}

void AppendFloatText(Buffer& out, double value) { AppendFloat(out, value, false); }
void AppendFloatText(Buffer& out, float value) { AppendFloat(out, value, false); }
void AppendFloatValue(Buffer& out, double value) { AppendFloat(out, value, true); }
void AppendFloatValue(Buffer& out, float value) { AppendFloat(out, value, true); }

void AppendDuration(Buffer& out, int64_t nanoseconds) {
  if (nanoseconds == 0) {
    out.append(std::string_view("0s"));
    return;
  }
  if (nanoseconds < 0) out.push_back('-');
  // Through unsigned arithmetic so that the most negative value has a magnitude.
  const uint64_t magnitude = nanoseconds < 0 ? 0 - static_cast<uint64_t>(nanoseconds) : static_cast<uint64_t>(nanoseconds);
  constexpr uint64_t kSecond = 1'000'000'000;
  if (magnitude < 1'000) {
    AppendUint(out, magnitude);
    out.append(std::string_view("ns"));
  } else if (magnitude < 1'000'000) {
    AppendScaled(out, magnitude, 3);
    // The micro sign, followed by s.
    out.append(std::string_view("\u00b5s"));
  } else if (magnitude < kSecond) {
    AppendScaled(out, magnitude, 6);
    out.append(std::string_view("ms"));
  } else {
    // Hours and minutes are whole units and seconds keep their fraction: 90 s gives "1m30s", 3600
    // s gives "1h0m0s" and 1.5 s gives "1.5s".
    const uint64_t hours = magnitude / (3600 * kSecond);
    const uint64_t minutes = magnitude / (60 * kSecond) % 60;
    if (hours > 0) {
      AppendUint(out, hours);
      out.push_back('h');
    }
    if (hours > 0 || minutes > 0) {
      AppendUint(out, minutes);
      out.push_back('m');
    }
    AppendScaled(out, magnitude % (60 * kSecond), 9);
    out.push_back('s');
  }
}

void AppendTimestamp(Buffer& out, int64_t unix_nanoseconds, int32_t utc_offset_seconds) {
  // Floor division keeps the sub-second part non-negative: -1 ns is second -1 plus 999999999 ns,
  // which is written as 23:59:59.999 on the day before the epoch.
  const int64_t seconds = FloorDiv(unix_nanoseconds, 1'000'000'000);
  const int64_t nanoseconds = unix_nanoseconds - seconds * 1'000'000'000;
  // The offset moves the wall-clock second before the date is broken down, so date and time read
  // as local time.
  AppendDateTime(out, seconds + utc_offset_seconds);
  out.push_back('.');
  AppendDigits(out, static_cast<uint64_t>(nanoseconds / 1'000'000), 3);
  AppendZone(out, utc_offset_seconds);
}

int32_t LocalUtcOffset(int64_t unix_seconds) {
  const time_t time = static_cast<time_t>(unix_seconds);
  struct tm local;
  // When localtime_r fails, the offset is 0, so the timestamp ends in "Z".
  if (localtime_r(&time, &local) == nullptr) return 0;
  return static_cast<int32_t>(local.tm_gmtoff);
}

void AppendBase64(Buffer& out, std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t i = 0;
  // Each 3 input bytes become 4 symbols of 6 bits each.
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t group = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
    const char quad[] = {kAlphabet[group >> 18], kAlphabet[group >> 12 & 63], kAlphabet[group >> 6 & 63],
                         kAlphabet[group & 63]};
    out.append(quad, quad + 4);
  }
  const size_t rest = bytes.size() - i;
  if (rest == 0) return;
  // One leftover byte gives two symbols and "==", two leftover bytes give three symbols and "=";
  // "M" gives "TQ==".
  const uint32_t group = data[i] << 16 | (rest == 2 ? data[i + 1] << 8 : 0);
  const char quad[] = {kAlphabet[group >> 18], kAlphabet[group >> 12 & 63],
                       rest == 2 ? kAlphabet[group >> 6 & 63] : '=', '='};
  out.append(quad, quad + 4);
}

}  // namespace qnh::log::detail
