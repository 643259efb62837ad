/*
 * Escapes text byte by byte into a new quoted string: complete UTF-8 sequences are copied as they
 * are, and every other non-printable byte becomes a short escape.
 */
#include "log/quote.h"

#include "log/json_text.h"

namespace qnh::log::detail {

std::string Quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string quoted = "\"";
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < text.size();) {
    const unsigned char byte = bytes[i];
    if (byte >= 0x80) {
      // Zero means the bytes at i do not begin a valid sequence within what remains; only that one
      // byte is escaped and the scan moves on, so each stray continuation byte gets its own
      // escape.
      const size_t length = Utf8SequenceLength(bytes + i, text.size() - i);
      if (length == 0) {
        quoted += "\\x";
        // High nibble first, then the low one: 0x1b gives "\x1b".
        quoted += kHex[byte >> 4];
        quoted += kHex[byte & 0xf];
        ++i;
      } else {
        quoted.append(text.substr(i, length));
        i += length;
      }
      continue;
    }
    switch (byte) {
      case '"': quoted += "\\\""; break;
      case '\\': quoted += "\\\\"; break;
      case '\a': quoted += "\\a"; break;
      case '\b': quoted += "\\b"; break;
      case '\f': quoted += "\\f"; break;
      case '\n': quoted += "\\n"; break;
      case '\r': quoted += "\\r"; break;
      case '\t': quoted += "\\t"; break;
      case '\v': quoted += "\\v"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          quoted += "\\x";
          quoted += kHex[byte >> 4];
          quoted += kHex[byte & 0xf];
        } else {
          quoted += static_cast<char>(byte);
        }
    }
    ++i;
  }
  quoted += '"';
  return quoted;
}

}  // namespace qnh::log::detail
