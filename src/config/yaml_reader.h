// Typed decoding of YAML scalars and mappings into plain records.
//
// yaml-cpp parses; this layer resolves plain scalars by YAML 1.1 rules
// (so yes/no/on/off are flags), applies YAML 1.1 merge keys (`<<: *base`),
// refuses values of the wrong type with a message that names the line, and
// notes the keys a record does not have: in a strict scope (the daemon's
// own sections) such a key is an error, elsewhere it is noted and ignored.
// Messages and noted keys escape the control characters they quote from
// the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "base/error.h"

namespace qnh::config {

// What decoding one file notes beside the values it stores.
struct DecodeNotes {
  struct UnknownKey {
    std::string path;  // "server.tsl"
    int64_t line;      // of the key, from 1
  };
  // Unknown keys, at most `max_unknown` of them (a file may hold thousands);
  // the rest are only counted.
  size_t max_unknown = SIZE_MAX;
  std::vector<UnknownKey> unknown;
  size_t unlisted_unknown = 0;
  // The line of each key that stored a value, by its full path.
  std::map<std::string, int64_t> lines;
};

// Where a mapping is being decoded: its full path ("" at the top,
// "server.tls"), whether an unknown key in it is an error, and where to note.
struct DecodeScope {
  std::string path;
  bool strict = false;
  DecodeNotes* notes = nullptr;

  // The scope of the value under `key`.
  DecodeScope Child(std::string_view key) const;
};

// One known key of a mapping and how to store its value; `scope` is the
// value's own (its path ends with `key`).
struct YamlField {
  std::string_view key;
  std::function<Error(const YAML::Node& value, const DecodeScope& scope)> decode;
};

Error DecodeInt(const YAML::Node& node, int64_t& out);
Error DecodeBool(const YAML::Node& node, bool& out);
// Any scalar, numbers and flags as written.
Error DecodeString(const YAML::Node& node, std::string& out);
// A sequence of scalars, each as DecodeString takes it.
Error DecodeStringList(const YAML::Node& node, std::vector<std::string>& out);
// A sequence of texts proper: a number, flag or null in it is refused,
// since `[1, 2]` is no list of names.
Error DecodeTextList(const YAML::Node& node, std::vector<std::string>& out);

// Decodes a mapping by key, merge keys applied; `type_name` names the
// record in errors. A null node leaves the record as it is.
Error DecodeMapping(const YAML::Node& node, std::string_view type_name, const std::vector<YamlField>& fields,
                    const DecodeScope& scope = {});

// True for a node that holds no value: absent, `~`, `null` or nothing.
bool IsAbsent(const YAML::Node& node);

// YAML::Load that reports a parse failure as an error value, nesting too
// deep for the reader included.
Result<YAML::Node> ParseYaml(std::string_view data);

}  // namespace qnh::config
