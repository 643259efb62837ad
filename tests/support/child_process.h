// A program started by a test, with its standard output and standard error
// captured in files so that a test can read them while it runs.
//
// The child is killed and reaped when the object goes away, so a failing
// test never leaves a process behind; it is killed too when the process
// that started it dies first.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qnh::testing {

class ChildProcess {
 public:
  // Starts `argv[0]` with `argv`; `cwd` empty keeps the test's directory.
  explicit ChildProcess(std::vector<std::string> argv, std::string cwd = "");
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int signo) const;

  // The exit status, or -signal when a signal ended it; nullopt on time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

  std::string Stdout() const;
  std::string Stderr() const;

  // Polls standard output (or error) until it holds `text`.
  bool WaitForStdout(const std::string& text, std::chrono::milliseconds timeout) const;
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) const;

 private:
  std::string dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Runs a program to its end (killed after `timeout`) and returns what it printed.
struct ProgramResult {
  int status = -1;  // exit status, -signal, or -1000 after a time-out
  std::string out;
  std::string err;
};
ProgramResult RunProgram(std::vector<std::string> argv,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Runs `body` in a forked child of the test whose standard output and
// error are captured, for what only a whole process shows: the standard
// streams, the exit status, and what a fatal record leaves behind. The
// child ends with status 0 unless `body` ends it first.
ProgramResult RunInChild(const std::function<void()>& body);

// Whether this process runs under user-mode emulation (qemu-user, as the
// tests of a cross-built tree do): the kernel's own machine
// (/proc/sys/kernel/arch) is not the one uname reports, which the emulator
// answers for the program it runs.
bool UnderEmulation();

// The command line that starts `argv`: itself, or behind the emulator where
// the test itself runs under one and `argv[0]` is built for the same
// machine (the kernel cannot start it: no binfmt registration).
// ChildProcess starts its programs so.
std::vector<std::string> LaunchArgv(std::vector<std::string> argv);

// The same for a script, as shell words: `program`'s path, quoted, behind
// the emulator where it needs one.
std::string ShellCommand(const std::string& program);

// A fresh temporary directory removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes `content` to `name` inside the directory and returns its path.
  std::string WriteFile(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

}  // namespace qnh::testing
