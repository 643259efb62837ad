#include "config/yaml_reader.h"

#include <charconv>
#include <regex>

#include <fmt/format.h>

namespace qnh::config {
namespace {

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

bool Matches(const std::string& text, const char* pattern) {
  return std::regex_match(text, std::regex(pattern));
}

// The YAML 1.1 type of a scalar: "null", "bool", "int", "float" or "str".
std::string ScalarKind(const YAML::Node& node) {
  const std::string& tag = node.Tag();
  if (tag.rfind(kCoreTagPrefix, 0) == 0) return tag.substr(kCoreTagPrefix.size());
  if (tag != "?") return "str";  // quoted or locally tagged
  const std::string& text = node.Scalar();
  if (Matches(text, "|~|null|Null|NULL")) return "null";
  if (Matches(text, "y|Y|yes|Yes|YES|n|N|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF")) {
    return "bool";
  }
  if (Matches(text, "[-+]?(0b[01_]+|0x[0-9a-fA-F_]+|0o?[0-7_]+|[0-9][0-9_]*)")) return "int";
  if (Matches(text, R"([-+]?(\.[0-9]+|[0-9][0-9_]*(\.[0-9_]*)?)([eE][-+]?[0-9]+)?|[-+]?\.(inf|Inf|INF)|\.(nan|NaN|NAN))")) {
    return "float";
  }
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
  std::string shown = node.IsScalar() ? fmt::format(" `{}`", node.Scalar()) : "";
  return Error::New(fmt::format("yaml: unmarshal errors:\n  line {}: cannot unmarshal !!{}{} into {}",
                                node.Mark().line + 1, NodeKind(node), shown, target));
}

bool IsAbsent(const YAML::Node& node) {
  return !node.IsDefined() || node.IsNull() || (node.IsScalar() && NodeKind(node) == "null");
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
  out = Matches(node.Scalar(), "y|Y|yes|Yes|YES|true|True|TRUE|on|On|ON");
  return Error();
}

Error DecodeString(const YAML::Node& node, std::string& out) {
  if (IsAbsent(node)) return Error();
  if (!node.IsScalar()) return TypeError(node, "string");
  out = node.Scalar();
  return Error();
}

Error DecodeMapping(const YAML::Node& node, std::string_view type_name,
                    const std::vector<YamlField>& fields) {
  if (IsAbsent(node)) return Error();
  if (!node.IsMap()) return TypeError(node, type_name);
  for (const auto& entry : node) {
    if (!entry.first.IsScalar()) continue;
    const std::string& key = entry.first.Scalar();
    for (const YamlField& field : fields) {
      if (field.key != key) continue;
      if (Error err = field.decode(entry.second)) return err;
    }
  }
  return Error();
}

Result<YAML::Node> ParseYaml(std::string_view data) {
  try {
    return YAML::Load(std::string(data));
  } catch (const YAML::Exception& e) {
    return Error::New(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg));
  }
}

}  // namespace qnh::config
