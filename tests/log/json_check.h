// A strict check that a text is exactly one JSON value (RFC 8259), for
// tests that read records back.
#pragma once

#include <cctype>
#include <string_view>

namespace qnh::log::testing {

// Recursive-descent checker: each private method tries to consume one grammar element at pos_,
// advancing past it and returning true, or returns false at the first byte that does not fit. No
// value is built and no whitespace is skipped anywhere, so only compact text passes; "{ }" fails
// because after the brace Sequence wants '}' or a string's quote.
class JsonCheck {
 public:
  static bool IsObject(std::string_view text) {
    JsonCheck check(text);
    // The leading-brace test limits the result to objects, and pos_ == size rejects anything after
    // the value, so "{}\n" fails on its newline.
    return !text.empty() && text.front() == '{' && check.Value() && check.pos_ == text.size();
  }

 private:
  explicit JsonCheck(std::string_view text) : text_(text) {}

  bool Eat(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool Literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }
  bool Digits() {
    const size_t start = pos_;
    while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    return pos_ > start;
  }
  bool Number() {
    Eat('-');
    // A leading zero is taken alone: in "[01]" the 1 is left over, so neither a comma nor the
    // closing bracket is found.
    if (!Eat('0') && !Digits()) return false;
    if (Eat('.') && !Digits()) return false;
    if (Eat('e') || Eat('E')) {
      if (!Eat('+')) Eat('-');
      return Digits();
    }
    return true;
  }
  bool String() {
    if (!Eat('"')) return false;
    while (pos_ < text_.size()) {
      const unsigned char c = text_[pos_++];
      if (c == '"') return true;
      // Raw bytes below 0x20 fail, so a newline inside a string must arrive as its two-byte
      // escape; bytes from 0x80 up pass with no UTF-8 check.
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (pos_ >= text_.size()) return false;
      const char escape = text_[pos_++];
      if (escape == 'u') {
        for (int i = 0; i < 4; ++i) {
          if (pos_ >= text_.size() || !std::isxdigit(static_cast<unsigned char>(text_[pos_++]))) return false;
        }
      } else if (std::string_view("\"\\/bfnrt").find(escape) == std::string_view::npos) {
        return false;
      }
    }
    return false;
  }
  template <class Element>
  bool Sequence(char open, char close, Element element) {
    if (!Eat(open)) return false;
    if (Eat(close)) return true;
    do {
      if (!element()) return false;
    } while (Eat(','));
    return Eat(close);
  }
  bool Value() {
    if (pos_ >= text_.size()) return false;
    switch (text_[pos_]) {
      case '{': return Sequence('{', '}', [this] { return String() && Eat(':') && Value(); });
      case '[': return Sequence('[', ']', [this] { return Value(); });
      case '"': return String();
      case 't': return Literal("true");
      case 'f': return Literal("false");
      case 'n': return Literal("null");
      default: return Number();
    }
  }

  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace qnh::log::testing
