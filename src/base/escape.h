// Escaping the bytes of a text that a message shows, so that a quoted file,
// URL or destination cannot drive the terminal or the log reader that
// shows it. Every reader of outside text escapes here; the styles differ
// only in how much they escape and how, because their readers expect
// different forms. The JSON record encoder keeps its own fast path.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qnh {

// What to do with a byte that is not part of a valid UTF-8 sequence.
enum class InvalidUTF8 { kKeep, kHex };

struct EscapeStyle {
  bool quoted;                 // in double quotes, with '"' and '\' escaped
  std::string_view named;      // control bytes written as a backslash and a letter
  InvalidUTF8 invalid_utf8;    // kHex: \x and two hexadecimal digits
  bool c1_as_unicode;          // U+0080 to U+009F as \u and four digits
};

// A text in double quotes with every byte readable: \a, \b, \f, \n, \r, \t
// and \v stand for their control bytes; other control bytes, DEL and bytes
// that are not valid UTF-8 become \x and two lower-case hexadecimal digits.
inline constexpr EscapeStyle kQuotedStyle{true, "\a\b\f\n\r\t\v", InvalidUTF8::kHex, false};

// A text as it is but for its control characters: \n, \t and \r by name,
// other control bytes and DEL as \x1b, the C1 controls as \u0085.
inline constexpr EscapeStyle kControlsStyle{false, "\n\t\r", InvalidUTF8::kKeep, true};

// `text` written in `style`. Valid UTF-8 that is not a control stays as it is.
std::string Escape(std::string_view text, const EscapeStyle& style);

// Escape(text, kQuotedStyle).
std::string Quote(std::string_view text);

// The length of the valid UTF-8 sequence at `bytes` (2 to 4), 0 when the
// first byte does not start one (overlong forms and surrogates included).
size_t Utf8SequenceLength(const unsigned char* bytes, size_t available);

}  // namespace qnh
