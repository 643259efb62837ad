/*
 * Compresses a chunk repeated many times as a single zlib stream, feeding the same chunk again on
 * each pass, so the whole input is never held in memory.
 */
#include "support/deflate.h"

#include <zlib.h>

#include <vector>

namespace qnh::testing {

std::string Deflate(std::string_view chunk, size_t times, bool gzip) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of a zlib one.
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, gzip ? 16 + MAX_WBITS : MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  std::string out;
  std::vector<char> buffer(1 << 16);
  for (size_t i = 0; i < times; ++i) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
    z.avail_in = static_cast<uInt>(chunk.size());
    // Only the last pass finishes the stream. The inner loop drains output for as long as it fills
    // the buffer.
    const int flush = i + 1 == times ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer.data());
      z.avail_out = static_cast<uInt>(buffer.size());
      deflate(&z, flush);
      out.append(buffer.data(), buffer.size() - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return out;
}

}  // namespace qnh::testing
