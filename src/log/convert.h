// Conversion of the loosely typed values of one logging call into members.
//
// A level method or `With` takes a list of values. Each is a ready-made
// `Field`, a list of fields, an error, or one half of a key/value pair.
// Pairs are recognised by position in the whole list: a plain value at an
// even position (counting from 0) becomes the pending key, the plain value
// right behind it, at the odd position, its value. A field or an error
// between the two halves splits the pair and both halves are lost; a key
// with nothing behind it, or an empty key, is dropped. An empty `qnh::Error`
// passed on its own counts as an absent plain value.
//
// Values are encoded straight into the record buffer, with the kind of each
// argument chosen at compile time, so ready-made fields cost no copies.
#pragma once

#include <vector>

#include "log/field.h"
#include "log/json_value.h"

namespace qnh::log::detail {

// `,"key":value` with the maker that the value's type selects.
template <class T>
void AppendPair(Buffer& out, std::string_view key, const T& value) {
  if constexpr (Text<T> && !std::is_pointer_v<T>) {
    AppendKey(out, key);
    AppendQuoted(out, value);
  } else if constexpr (Boolean<T> || Integer<T> || Floating<T>) {
    AppendKey(out, key);
    if constexpr (Floating<T>) AppendFloatValue(out, value);
    else AppendKeyText(out, value);
  } else if constexpr (Duration<T> || TimePoint<T>) {
    AppendKey(out, key);
    out.push_back('"');
    AppendKeyText(out, value);
    out.push_back('"');
  } else if constexpr (Bytes<T>) {
    AppendKey(out, key);
    out.push_back('"');
    AppendBase64(out, AsBytes(value));
    out.push_back('"');
  } else {
    AppendJsonMember(out, key, value);
  }
}

class ValueConverter {
 public:
  explicit ValueConverter(Buffer& out) : out_(out) {}

  void Add(const Field& field) {
    AppendField(out_, field);
    ++position_;
  }
  void Add(const std::vector<Field>& fields) {
    for (const Field& field : fields) AppendField(out_, field);
    ++position_;
  }
  void Add(const qnh::Error& err) {
    if (err) {
      AppendKey(out_, "error");
      AppendQuoted(out_, err.text());
    } else {
      AddPlain(nullptr);
    }
    ++position_;
  }
  template <class T>
  void Add(const T& value) {
    AddPlain(value);
    ++position_;
  }

 private:
  template <class T>
  void AddPlain(const T& value) {
    if (position_ % 2 == 0) {
      pending_key_.clear();
      AppendKeyText(pending_key_, value);
      return;
    }
    if (pending_key_.size() != 0) AppendPair(out_, View(pending_key_), value);
    pending_key_.clear();
  }

  Buffer& out_;
  Buffer pending_key_;
  size_t position_ = 0;
};

}  // namespace qnh::log::detail
