/*
 * FdSink writes each record with one WriteAll call, and on the journal's stream first puts the
 * priority in front of it. IsJournalStream decides that by matching the descriptor's device and
 * inode against $JOURNAL_STREAM. MemorySink appends under its own mutex, and OpenFileSink opens a
 * path for append.
 */
#include "log/sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>

namespace qnh::log::detail {
namespace {

bool ParseDecimal(std::string_view text, uint64_t& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Empty text is refused, and the whole text must be digits: for "12x", from_chars stops at x and
  // the end check fails.
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

// One write per record; more only after a signal or a short write.
qnh::Error FdSink::Write(std::string_view bytes, Priority priority) {
  if (!journal_stream_) return qnh::WriteAll(fd_, bytes, write_call_);
  // The priority must be a single digit; 3 gives the prefix "<3>", and prefixed_ keeps its memory
  // from one record to the next.
  prefixed_.assign({'<', static_cast<char>('0' + priority), '>'});
  prefixed_.append(bytes);
  return qnh::WriteAll(fd_, prefixed_, write_call_);
}

// The result of fsync is dropped, as Sync promises.
void FdSink::Sync() { ::fsync(fd_); }

bool NamesJournalStream(std::string_view journal_stream, uint64_t device, uint64_t inode) {
  const size_t colon = journal_stream.find(':');
  uint64_t named_device = 0, named_inode = 0;
  return colon != std::string_view::npos && ParseDecimal(journal_stream.substr(0, colon), named_device) &&
         ParseDecimal(journal_stream.substr(colon + 1), named_inode) && named_device == device &&
         named_inode == inode;
}

bool IsJournalStream(int fd) {
  const char* journal_stream = std::getenv("JOURNAL_STREAM");
  struct stat st {};
  // fstat runs only when the variable is set, and a failed fstat counts as not the journal's
  // stream.
  return journal_stream != nullptr && ::fstat(fd, &st) == 0 &&
         NamesJournalStream(journal_stream, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
}

qnh::Error MemorySink::Write(std::string_view bytes, Priority) {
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
  // O_APPEND places every write at the current end even after another writer has appended, and
  // O_CLOEXEC keeps the descriptor out of programs started by exec.
  qnh::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd.valid()) return qnh::Error::FromErrno("open " + path);
  return std::unique_ptr<Sink>(std::make_unique<FdSink>(std::move(fd), path));
}

}  // namespace qnh::log::detail
