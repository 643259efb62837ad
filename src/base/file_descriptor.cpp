#include "base/file_descriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qnh {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

Error WriteAll(int fd, std::string_view bytes, std::string_view call) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(call);
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return {};
}

namespace {

// What a file that is not a regular one is, as errors name it.
std::string_view KindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a file";
}

// Success for a regular file; the error a reader of `path` gets otherwise.
Error RequireRegular(const std::string& path, const struct stat& st) {
  if (S_ISREG(st.st_mode)) return {};
  if (S_ISDIR(st.st_mode)) return Error::FromErrno("read " + path, EISDIR);
  return Error::New("read " + path + ": not a regular file (" + std::string(KindOf(st.st_mode)) + ")");
}

}  // namespace

Result<std::string> ReadWholeFile(const std::string& path, size_t max_size, std::string_view what) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error::FromErrno("read " + path);
  if (Error err = RequireRegular(path, st)) return err;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return Error::FromErrno("read " + path);
  if (::fstat(fd.get(), &st) != 0) return Error::FromErrno("read " + path);
  if (Error err = RequireRegular(path, st)) return err;  // swapped since the first look
  // Sized by the file's size and a byte to see it grow, not by the bound:
  // a bound of 1 MiB zeroed and faulted in made a tenth of the start-up.
  const size_t most = max_size + 1;
  std::string data(std::min(most, std::max<size_t>(static_cast<size_t>(st.st_size) + 1, 4096)), '\0');
  size_t got = 0;
  for (;;) {
    if (got == data.size()) {
      if (data.size() == most) break;
      data.resize(std::min(most, data.size() * 2));  // it grew since fstat
    }
    const ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("read " + path);
    }
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  if (data.size() > max_size) {
    return Error::New(std::string(what) + " " + path + " is larger than " + std::to_string(max_size) + " bytes");
  }
  return data;
}

}  // namespace qnh
