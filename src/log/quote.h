// Quoting for texts that error messages show: a destination, a URL, the
// part of one that was refused. Internal to the logger.
#pragma once

#include <string>
#include <string_view>

namespace qnh::log::detail {

// `text` in double quotes, with every byte readable: a quotation mark and a
// backslash are escaped with a backslash; \a, \b, \f, \n, \r, \t and \v stand
// for their control bytes; other control bytes and DEL become \x and two
// lower-case hexadecimal digits, as does each byte that is not part of a
// valid UTF-8 sequence. Valid UTF-8 stays as it is.
std::string Quote(std::string_view text);

}  // namespace qnh::log::detail
