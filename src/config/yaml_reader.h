// Typed decoding of YAML scalars and mappings into plain records.
//
// yaml-cpp parses; this layer resolves plain scalars by YAML 1.1 rules
// (so yes/no/on/off are flags), applies YAML 1.1 merge keys (`<<: *base`),
// refuses values of the wrong type with a message that names the line, and
// ignores keys the record does not have. Messages escape the control
// characters they quote from the file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "base/error.h"

namespace qnh::config {

// One known key of a mapping and how to store its value.
struct YamlField {
  std::string_view key;
  std::function<Error(const YAML::Node&)> decode;
};

Error DecodeInt(const YAML::Node& node, int64_t& out);
Error DecodeBool(const YAML::Node& node, bool& out);
Error DecodeString(const YAML::Node& node, std::string& out);
// A sequence of texts.
Error DecodeStringList(const YAML::Node& node, std::vector<std::string>& out);

// Decodes a mapping by key, merge keys applied; `type_name` names the
// record in errors. A null node leaves the record as it is.
Error DecodeMapping(const YAML::Node& node, std::string_view type_name,
                    const std::vector<YamlField>& fields);

// YAML::Load that reports a parse failure as an error value, nesting too
// deep for the reader included.
Result<YAML::Node> ParseYaml(std::string_view data);

}  // namespace qnh::config
