// Runs a piece of a test in a forked child whose standard output and
// standard error are captured, for what only a whole process shows:
// the standard streams, the exit status, and what `Fatal` leaves behind.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

namespace qnh::log::testing {

struct ChildResult {
  int status = -1;  // exit status, or -signal
  std::string out;
  std::string err;
};

inline std::string ReadAll(std::FILE* file) {
  std::string contents;
  std::rewind(file);
  char chunk[4096];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) contents.append(chunk, n);
  std::fclose(file);
  return contents;
}

// The child runs `body` and ends with status 0 unless `body` ends it first.
inline ChildResult RunInChild(const std::function<void()>& body) {
  std::fflush(nullptr);
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fileno(out), STDOUT_FILENO);
    dup2(fileno(err), STDERR_FILENO);
    body();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ChildResult result;
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  result.out = ReadAll(out);
  result.err = ReadAll(err);
  return result;
}

}  // namespace qnh::log::testing
