#include "base/escape.h"

namespace qnh {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// High nibble first: byte 0x1b with prefix "\\x" appends "\x1b".
void AppendHex(std::string& out, std::string_view prefix, unsigned char byte) {
  out += prefix;
  out += kHex[byte >> 4];
  out += kHex[byte & 0xf];
}

// The letter that stands for the control byte `byte` after a backslash.
char NameOf(unsigned char byte) {
  constexpr std::string_view kBytes = "\a\b\f\n\r\t\v", kLetters = "abfnrtv";
  // The byte's position in kBytes picks the letter at the same position: '\n' sits at 3, which
  // gives 'n'.
  return kLetters[kBytes.find(static_cast<char>(byte))];
}

}  // namespace

std::string Escape(std::string_view text, const EscapeStyle& style) {
  std::string out;
  // The reserve covers the quotes only; escapes grow the string further.
  out.reserve(text.size() + 2);
  if (style.quoted) out += '"';
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < text.size();) {
    const unsigned char byte = bytes[i];
    if (byte >= 0x80) {
      const size_t length = Utf8SequenceLength(bytes + i, text.size() - i);
      // A length of 0 means a bad lead or continuation byte; with kHex, 0xff becomes \xff.
      if (length == 0 && style.invalid_utf8 == InvalidUTF8::kHex) {
        AppendHex(out, "\\x", byte);
      } else if (length == 0) {
        out += static_cast<char>(byte);
      } else if (style.c1_as_unicode && byte == 0xc2 && bytes[i + 1] <= 0x9f) {
        AppendHex(out, "\\u00", bytes[i + 1]);
      } else {
        out.append(text.substr(i, length));
      }
      // An invalid byte advances by one, so the next byte is tried as a new lead.
      i += length == 0 ? 1 : length;
      continue;
    }
    // This is checked before `named`, so an escaped quote or backslash stays distinct from named
    // escapes.
    if (style.quoted && (byte == '"' || byte == '\\')) {
      out += '\\';
      out += static_cast<char>(byte);
    } else if (style.named.find(static_cast<char>(byte)) != std::string_view::npos) {
      out += '\\';
      out += NameOf(byte);
    } else if (byte < 0x20 || byte == 0x7f) {
      AppendHex(out, "\\x", byte);
    } else {
      out += static_cast<char>(byte);
    }
    ++i;
  }
  if (style.quoted) out += '"';
  return out;
}

std::string Quote(std::string_view text) { return Escape(text, kQuotedStyle); }

size_t Utf8SequenceLength(const unsigned char* bytes, size_t available) {
  const unsigned char lead = bytes[0];
  size_t length;
  unsigned char low = 0x80, high = 0xBF;  // the accepted range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // E0 followed by 80 to 9F would encode below U+0800.
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    // F0 followed by 80 to 8F would encode below U+10000.
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  // The short-circuit on `available` keeps bytes[1] from being read past the end.
  if (available < length || bytes[1] < low || bytes[1] > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (bytes[i] < 0x80 || bytes[i] > 0xBF) return 0;
  }
  return length;
}

}  // namespace qnh
