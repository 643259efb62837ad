// Where records go: choosing the destinations from the configuration and
// opening them. Internal to the logger.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "log/sink.h"

namespace qnh::log::detail {

struct Destinations {
  std::vector<std::string> records;  // "stdout", then the file
  std::vector<std::string> errors;   // "stderr", then the file
};

// The destinations for `file` and `use_stdout`. Fails when neither the file
// nor its directory can be stat'ed, with "directory <dir> doesn't exist: "
// and the directory's stat failure.
qnh::Result<Destinations> OutputConfig(const std::string& file, bool use_stdout);

// Opens every destination of one list: "stdout", "stderr", an absolute path,
// or a file reference (a relative path or a file: URL). On failure closes
// what did open and returns every failure joined with "; ".
qnh::Result<Sinks> OpenSinks(const std::vector<std::string>& destinations);

// The directory of `path`: the part before its last slash, lexically cleaned;
// "." without a slash.
std::string DirectoryOf(std::string_view path);

}  // namespace qnh::log::detail
