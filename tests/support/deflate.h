// Compressed request bodies for tests and benchmarks of compressed calls,
// from small ones to bombs that inflate to gigabytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qnh::testing {

// `chunk` repeated `times` times, compressed whole in the gzip format
// (`gzip`) or the zlib format ("deflate" in gRPC's words).
std::string Deflate(std::string_view chunk, size_t times, bool gzip);

}  // namespace qnh::testing
