#include "base/file_descriptor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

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

Result<std::string> ReadWholeFile(const std::string& path, size_t max_size, std::string_view what) {
  std::ifstream in(path, std::ios::binary);
  struct stat st {};
  if (!in || (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
    int code = S_ISDIR(st.st_mode) ? EISDIR : errno;
    return Error::FromErrno("read " + path, code);
  }
  std::string data(max_size + 1, '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  if (in.bad()) return Error::FromErrno("read " + path);
  data.resize(static_cast<size_t>(in.gcount()));
  if (data.size() > max_size) {
    return Error::New(std::string(what) + " " + path + " is larger than " + std::to_string(max_size) + " bytes");
  }
  return data;
}

}  // namespace qnh
