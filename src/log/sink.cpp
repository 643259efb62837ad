#include "log/sink.h"

#include <fcntl.h>
#include <unistd.h>

namespace qnh::log::detail {

// One write per record; more only after a signal or a short write.
qnh::Error FdSink::Write(std::string_view bytes) { return qnh::WriteAll(fd_, bytes, write_call_); }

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
  qnh::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd.valid()) return qnh::Error::FromErrno("open " + path);
  return std::unique_ptr<Sink>(std::make_unique<FdSink>(std::move(fd), path));
}

}  // namespace qnh::log::detail
