#include "config/yaml_reader.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <initializer_list>
#include <set>

#include <fmt/format.h>
#include <yaml-cpp/depthguard.h>

#include "base/escape.h"

namespace qnh::config {
namespace {

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

// Mappings merged into one mapping, counting merges of merges: real files
// merge a handful, and the bound keeps long lists of them cheap.
constexpr size_t kMaxMergedMappings = 256;

bool OneOf(const std::string& text, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), text) != words.end();
}

bool IsTrueWord(const std::string& text) {
  return OneOf(text, {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"});
}

bool IsFalseWord(const std::string& text) {
  return OneOf(text, {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"});
}

bool IsNullWord(const std::string& text) { return OneOf(text, {"", "~", "null", "Null", "NULL"}); }

// Digits of `base`, underscores allowed between them, at least one digit.
bool AllDigits(std::string_view text, int base) {
  bool any = false;
  for (char c : text) {
    if (c == '_') continue;
    int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                : std::isxdigit(static_cast<unsigned char>(c)) ? std::tolower(c) - 'a' + 10
                                                                : base;
    if (digit >= base) return false;
    any = true;
  }
  return any;
}

// A YAML 1.1 integer: an optional sign, then binary, hex, octal or decimal digits.
bool LooksLikeInt(std::string_view text) {
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  if (text.starts_with("0b")) return AllDigits(text.substr(2), 2);
  if (text.starts_with("0x")) return AllDigits(text.substr(2), 16);
  if (text.starts_with("0o")) return AllDigits(text.substr(2), 8);
  return !text.empty() && text[0] != '_' && AllDigits(text, 10);
}

// A YAML 1.1 float: a number with a point or an exponent, or .inf/.nan.
bool LooksLikeFloat(std::string_view text) {
  if (OneOf(std::string(text), {".nan", ".NaN", ".NAN"})) return true;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  if (OneOf(std::string(text), {".inf", ".Inf", ".INF"})) return true;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty() && text[0] != 'i' &&
         text[0] != 'n' && text[0] != 'I' && text[0] != 'N';
}

// The YAML 1.1 type of a scalar: "null", "bool", "int", "float" or "str".
std::string ScalarKind(const YAML::Node& node) {
  const std::string& tag = node.Tag();
  if (tag.rfind(kCoreTagPrefix, 0) == 0) return tag.substr(kCoreTagPrefix.size());
  if (tag != "?") return "str";  // quoted or locally tagged
  const std::string& text = node.Scalar();
  if (IsNullWord(text)) return "null";
  if (IsTrueWord(text) || IsFalseWord(text)) return "bool";
  if (LooksLikeInt(text)) return "int";
  if (LooksLikeFloat(text)) return "float";
  return "str";
}

std::string NodeKind(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence: return "seq";
    case YAML::NodeType::Map: return "map";
    case YAML::NodeType::Null: return "null";
    default: return ScalarKind(node);
  }
}

Error TypeError(const YAML::Node& node, std::string_view target) {
  std::string shown = node.IsScalar() ? fmt::format(" `{}`", Escape(node.Scalar(), kControlsStyle)) : "";
  return Error::New(fmt::format("yaml: unmarshal errors:\n  line {}: cannot unmarshal !!{}{} into {}",
                                node.Mark().line + 1, NodeKind(node), shown, target));
}

// The YAML 1.1 merge key: a plain `<<`, or one tagged !!merge.
bool IsMergeKey(const YAML::Node& key) {
  if (!key.IsScalar()) return false;
  const std::string& tag = key.Tag();
  const bool tagged_merge = tag.starts_with(kCoreTagPrefix) && tag.substr(kCoreTagPrefix.size()) == "merge";
  return tagged_merge || (tag == "?" && key.Scalar() == "<<");
}

// Appends the mappings that a merge key's value names: one mapping, or a
// list of them.
Error AppendMergeSources(const YAML::Node& value, std::vector<YAML::Node>& sources) {
  if (value.IsMap()) {
    sources.push_back(value);
    return Error();
  }
  bool all_maps = value.IsSequence();
  for (size_t i = 0; all_maps && i < value.size(); ++i) all_maps = value[i].IsMap();
  if (!all_maps) {
    return Error::New(fmt::format("yaml: line {}: map merge requires map or sequence of maps as the value",
                                  value.Mark().line + 1));
  }
  for (const auto& element : value) sources.push_back(element);
  return Error();
}

// The text of a key as a path shows it: control characters escaped, and
// at most kMaxKeyBytes of it, since a key may be as long as the file.
constexpr size_t kMaxKeyBytes = 128;
std::string KeyText(const YAML::Node& key) {
  if (!key.IsScalar()) return "(a key that is not a text)";
  std::string_view text = key.Scalar();
  if (text.size() <= kMaxKeyBytes) return Escape(text, kControlsStyle);
  size_t cut = kMaxKeyBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // a whole UTF-8 sequence
  return Escape(text.substr(0, cut), kControlsStyle) + "...";
}

// A key the record does not have: an error in a strict scope, else noted
// once per mapping.
Error UnknownKey(const YAML::Node& key, const DecodeScope& scope, std::set<std::string>& noted) {
  const std::string path = scope.Child(KeyText(key)).path;
  const int64_t line = key.Mark().line + 1;
  if (scope.strict) return Error::New(fmt::format("configuration key not known: {} (line {})", path, line));
  DecodeNotes* notes = scope.notes;
  if (notes == nullptr) return Error();
  if (notes->unknown.size() >= notes->max_unknown) {
    ++notes->unlisted_unknown;
  } else if (noted.insert(path).second) {
    notes->unknown.push_back({path, line});
  }
  return Error();
}

// One mapping's decoding in progress: which fields hold a value, and the
// unknown keys noted so far.
struct MappingState {
  explicit MappingState(size_t fields) : decoded(fields) {}
  std::vector<bool> decoded;
  std::set<std::string> noted;
};

// Decodes the known keys of one mapping and collects the mappings its merge
// keys name. Keys of the mapping itself are all decoded, in order; in a
// merged mapping (`merged`) a key already decoded is skipped, so that the
// mapping's own keys and earlier merged ones win, as YAML 1.1 merging says.
Error DecodeEntries(const YAML::Node& map, const std::vector<YamlField>& fields, const DecodeScope& scope,
                    bool merged, MappingState& state, std::vector<YAML::Node>& sources) {
  std::vector<bool> decoded_here(fields.size());
  for (const auto& entry : map) {
    if (IsMergeKey(entry.first)) {
      if (Error err = AppendMergeSources(entry.second, sources)) return err;
      continue;
    }
    const auto known = std::find_if(fields.begin(), fields.end(), [&entry](const YamlField& field) {
      return entry.first.IsScalar() && field.key == entry.first.Scalar();
    });
    if (known == fields.end()) {
      if (Error err = UnknownKey(entry.first, scope, state.noted)) return err;
      continue;
    }
    const size_t i = static_cast<size_t>(known - fields.begin());
    if (state.decoded[i]) continue;
    const DecodeScope child = scope.Child(known->key);
    if (Error err = known->decode(entry.second, child)) return err;
    if (scope.notes != nullptr) scope.notes->lines[child.path] = entry.first.Mark().line + 1;
    (merged ? state.decoded : decoded_here)[i] = true;
  }
  for (size_t i = 0; i < fields.size(); ++i) state.decoded[i] = state.decoded[i] || decoded_here[i];
  return Error();
}

// Parses a YAML 1.1 integer (sign, 0b/0x/0o/0 prefixes, underscores).
bool ParseInt(std::string text, int64_t& out) {
  std::erase(text, '_');
  bool negative = false;
  size_t pos = 0;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
  int base = 10;
  std::string_view digits(text);
  digits.remove_prefix(pos);
  if (digits.starts_with("0b")) base = 2, digits.remove_prefix(2);
  else if (digits.starts_with("0x")) base = 16, digits.remove_prefix(2);
  else if (digits.starts_with("0o")) base = 8, digits.remove_prefix(2);
  else if (digits.size() > 1 && digits[0] == '0') base = 8, digits.remove_prefix(1);
  if (digits.empty()) return false;
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(INT64_MAX);
  if (negative) {
    if (magnitude > kMaxPositive + 1) return false;
    out = static_cast<int64_t>(0 - magnitude);
  } else {
    if (magnitude > kMaxPositive) return false;
    out = static_cast<int64_t>(magnitude);
  }
  return true;
}

}  // namespace

DecodeScope DecodeScope::Child(std::string_view key) const {
  return {path.empty() ? std::string(key) : fmt::format("{}.{}", path, key), strict, notes};
}

bool IsAbsent(const YAML::Node& node) {
  return !node.IsDefined() || node.IsNull() || (node.IsScalar() && NodeKind(node) == "null");
}

Error DecodeInt(const YAML::Node& node, int64_t& out) {
  if (IsAbsent(node)) return Error();
  if (!node.IsScalar() || NodeKind(node) != "int" || !ParseInt(node.Scalar(), out)) {
    return TypeError(node, "int64");
  }
  return Error();
}

Error DecodeBool(const YAML::Node& node, bool& out) {
  if (IsAbsent(node)) return Error();
  if (!node.IsScalar() || NodeKind(node) != "bool") return TypeError(node, "bool");
  out = IsTrueWord(node.Scalar());
  return Error();
}

Error DecodeString(const YAML::Node& node, std::string& out) {
  if (IsAbsent(node)) return Error();
  if (!node.IsScalar()) return TypeError(node, "string");
  out = node.Scalar();
  return Error();
}

Error DecodeStringList(const YAML::Node& node, std::vector<std::string>& out) {
  if (IsAbsent(node)) return Error();
  if (!node.IsSequence()) return TypeError(node, "[]string");
  std::vector<std::string> decoded(node.size());
  for (size_t i = 0; i < node.size(); ++i) {
    if (Error err = DecodeString(node[i], decoded[i])) return err;
  }
  out = std::move(decoded);
  return Error();
}

Error DecodeTextList(const YAML::Node& node, std::vector<std::string>& out) {
  if (IsAbsent(node)) return Error();
  if (!node.IsSequence()) return TypeError(node, "[]string");
  for (const auto& element : node) {
    if (!element.IsScalar() || NodeKind(element) != "str") return TypeError(element, "a text");
  }
  return DecodeStringList(node, out);
}

Error DecodeMapping(const YAML::Node& node, std::string_view type_name, const std::vector<YamlField>& fields,
                    const DecodeScope& scope) {
  if (IsAbsent(node)) return Error();
  if (!node.IsMap()) return TypeError(node, type_name);
  MappingState state(fields.size());
  std::vector<YAML::Node> sources;
  if (Error err = DecodeEntries(node, fields, scope, false, state, sources)) return err;
  // Merged mappings depth first, in the order written: the next one on top.
  std::vector<YAML::Node> pending(sources.rbegin(), sources.rend());
  // Each mapping once: an alias may name a mapping that merges itself.
  std::vector<YAML::Node> merged{node};
  while (!pending.empty()) {
    const YAML::Node next = pending.back();
    pending.pop_back();
    if (std::any_of(merged.begin(), merged.end(), [&next](const YAML::Node& m) { return m.is(next); })) continue;
    if (merged.size() > kMaxMergedMappings) {
      return Error::New(fmt::format("yaml: line {}: more than {} mappings merged into one", node.Mark().line + 1,
                                    kMaxMergedMappings));
    }
    merged.push_back(next);
    sources.clear();
    if (Error err = DecodeEntries(next, fields, scope, true, state, sources)) return err;
    pending.insert(pending.end(), sources.rbegin(), sources.rend());
  }
  return Error();
}

Result<YAML::Node> ParseYaml(std::string_view data) {
  try {
    return YAML::Load(std::string(data));
  } catch (const YAML::DeepRecursion& e) {
    // The reader's own text for this is "bad file".
    return Error::New(fmt::format("yaml: line {}: collections nested deeper than {} levels", e.mark.line + 1,
                                  e.depth() - 1));
  } catch (const YAML::Exception& e) {
    return Error::New(fmt::format("yaml: line {}: {}", e.mark.line + 1, Escape(e.msg, kControlsStyle)));
  }
}

}  // namespace qnh::config
