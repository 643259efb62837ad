// The record encoder's pieces: the exact JSON bytes of strings, numbers,
// durations, timestamps and byte strings, appended to a record's buffer.
//
// Every record is made of these, so they are plain functions on known types,
// without allocation while the record fits its buffer. Operators' log
// pipelines parse these bytes, so every rule here is deliberate: see the
// comments on each function. The generic form of other values is built on
// these in log/json_value.h. Everything in `detail` is internal to the logger.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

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

}  // namespace qnh::log::detail
