// File descriptors: owning one, and writing whole byte strings to one;
// reading a whole file of bounded size.
//
// `UniqueFd` closes the descriptor it owns when it goes, exactly once; it
// moves but never copies. `WriteAll` puts every byte out on a descriptor
// that blocks (a file, a pipe, a standard stream), resuming after short
// writes and interrupted calls, and fails with the system's reason.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace qnh {

class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes ownership of `fd`; a negative value owns nothing.
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it; owns nothing after.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor owned so far (unless it is `fd`) and owns `fd`.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Writes all of `bytes` to `fd`. A failure reads "<call>: <reason>", as in
// "write /dev/stdout: Broken pipe". A write to a socket or pipe whose reader
// has gone raises SIGPIPE unless the process ignores it.
Error WriteAll(int fd, std::string_view bytes, std::string_view call = "write");

// The whole file at `path`, which must resolve (symbolic links followed, as
// ConfigMap and Secret mounts are links) to a regular file: it is looked at,
// opened without blocking and without becoming a controlling terminal, and
// looked at again through the descriptor, so that neither a FIFO, a device
// nor a file swapped in between can make the read wait or run on for ever.
// At most one byte past `max_size` is read. Fails with "read <path>:
// <reason>" ("read /etc/x: Is a directory"), "read <path>: not a regular
// file (a FIFO)", or "<what> <path> is larger than <max_size> bytes".
Result<std::string> ReadWholeFile(const std::string& path, size_t max_size, std::string_view what);

}  // namespace qnh
