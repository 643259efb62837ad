#include "log/sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qnh::log::detail {

FdSink::~FdSink() {
  if (owned_) ::close(fd_);
}

qnh::Error FdSink::Write(std::string_view bytes) {
  // One write per record; the loop only resumes after a signal or a short write.
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return qnh::Error::New("write " + name_ + ": " + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return {};
}

void FdSink::Sync() { ::fsync(fd_); }

qnh::Error MemorySink::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  contents_.append(bytes);
  return {};
}

std::string MemorySink::Contents() const {
  std::lock_guard lock(mu_);
  return contents_;
}

void MemorySink::Clear() {
  std::lock_guard lock(mu_);
  contents_.clear();
}

qnh::Result<std::unique_ptr<Sink>> OpenFileSink(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return qnh::Error::New("open " + path + ": " + std::strerror(errno));
  return std::unique_ptr<Sink>(std::make_unique<FdSink>(fd, true, path));
}

}  // namespace qnh::log::detail
