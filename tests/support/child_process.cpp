/*
 * Starts and watches the processes a test needs. ChildProcess forks and execs a program with its
 * standard output and error sent to files in its own temporary directory, so a test can poll those
 * files while the program runs. Wait reaps the child without blocking and keeps the decoded
 * status; the destructor checks that status to decide whether it must kill and reap first.
 * RunProgram runs one ChildProcess to its end. RunInChild forks without exec and reads the
 * captured streams back from anonymous temporary files once the child is reaped.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace qnh::testing {
namespace {

std::string MakeTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qnh-test-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place in the string's buffer, so tmpl holds the path of the
  // created directory afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

std::string ReadFile(const std::string& path) {
  // A file that does not exist yet, such as a child's output before the child opened it, reads as
  // an empty string.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An exit status is returned as is, and a signal as its negative, so SIGKILL gives -9. Anything
// else gives -1. None of these can be RunProgram's -1000.
int DecodeStatus(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return -WTERMSIG(raw);
  return -1;
}

bool PollFor(const std::string& path, const std::string& text, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (ReadFile(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last read after the deadline means even a zero timeout checks the file once.
  return ReadFile(path).find(text) != std::string::npos;
}

std::string ReadAll(std::FILE* file) {
  std::string contents;
  // The child wrote through a descriptor it shares with this process, which leaves the offset at
  // the end, so rewind before reading. The FILE is closed here and must not be used again.
  std::rewind(file);
  char chunk[4096];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) contents.append(chunk, n);
  std::fclose(file);
  return contents;
}

#ifdef QNH_EMULATOR
// The machine an ELF file is built for (e_machine), or 0 for anything else.
uint16_t ElfMachine(const std::string& path) {
  unsigned char head[20] = {};
  std::ifstream in(path, std::ios::binary);
  // Fewer than 20 bytes, or no ELF magic at the start, gives 0.
  if (!in.read(reinterpret_cast<char*>(head), sizeof head) || std::memcmp(head, "\x7f" "ELF", 4) != 0) return 0;
  // Bytes 18 and 19 hold e_machine, low byte first.
  return static_cast<uint16_t>(head[18] | head[19] << 8);  // little-endian on every target built for
}
#endif

// `word` in single quotes, for a shell.
std::string Quoted(const std::string& word) {
  std::string quoted = "'";
  for (char c : word) {
    if (c == '\'') {
      // A quote ends the quoted part, adds an escaped quote and reopens, so it's becomes
      // 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

}  // namespace

// A test of a cross-built tree runs under user-mode emulation, and the
// kernel cannot start the tree's other programs (no binfmt registration):
// those of the test's own machine run under the same emulator, the build
// machine's (haproxy, promtool) directly.
std::vector<std::string> LaunchArgv(std::vector<std::string> argv) {
#ifdef QNH_EMULATOR
  // The program's machine is compared with this test binary's own. An unreadable argv[0] gives 0,
  // which never matches, so it is started directly.
  if (!argv.empty() && ElfMachine(argv[0]) == ElfMachine("/proc/self/exe")) argv.insert(argv.begin(), QNH_EMULATOR);
#endif
  return argv;
}

bool UnderEmulation() {
  utsname name{};
  if (::uname(&name) != 0) return false;
  const std::string kernel_machine = ReadFile("/proc/sys/kernel/arch");
  // The kernel file ends in a newline, hence the added "\n". A missing file reads as empty and
  // counts as no emulation.
  return !kernel_machine.empty() && kernel_machine != std::string(name.machine) + "\n";
}

std::string ShellCommand(const std::string& program) {
  std::string words;
  for (const std::string& word : LaunchArgv({program})) {
    if (!words.empty()) words += ' ';
    words += Quoted(word);
  }
  return words;
}

ProgramResult RunInChild(const std::function<void()>& body) {
  // Flush first so that text still buffered in the test is not copied into the child and written a
  // second time by it.
  std::fflush(nullptr);
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  if (out == nullptr || err == nullptr) throw std::runtime_error("tmpfile failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(::fileno(out), STDOUT_FILENO);
    ::dup2(::fileno(err), STDERR_FILENO);
    body();
    ::_exit(0);
  }
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  ProgramResult result;
  result.status = DecodeStatus(raw);
  result.out = ReadAll(out);
  result.err = ReadAll(err);
  return result;
}

ChildProcess::ChildProcess(std::vector<std::string> argv, std::string cwd) : dir_(MakeTempDir()) {
  argv = LaunchArgv(std::move(argv));
  std::string out = dir_ + "/stdout", err = dir_ + "/stderr";
  // Taken before the fork, so the child can compare it with its own parent afterwards.
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // A parent killed before it could stop the child takes the child along.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died between fork and prctl, no death signal will ever come, so the child
    // gives up with 126.
    if (::getppid() != parent) ::_exit(126);
    int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Standard input from /dev/null keeps the program from reading the test's own input.
    int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    // 126 for a failed chdir and 127 for a failed exec follow the shell's codes for "cannot run"
    // and "not found".
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    // A signal mask inherited from the test runner must not hide SIGTERM/SIGINT.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
}

ChildProcess::~ChildProcess() {
  // status_ is set only once Wait has reaped the child. Otherwise kill it and wait so that no
  // zombie is left behind.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int raw = 0;
    ::waitpid(pid_, &raw, 0);
  }
  // Errors are ignored so the destructor never throws.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void ChildProcess::Signal(int signo) const { ::kill(pid_, signo); }

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int raw = 0;
    // WNOHANG checks every 5 ms. Once the status is cached, later calls return it without calling
    // waitpid on a pid that is already reaped.
    pid_t done = ::waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      status_ = DecodeStatus(raw);
      break;
    }
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

std::string ChildProcess::Stdout() const { return ReadFile(dir_ + "/stdout"); }
std::string ChildProcess::Stderr() const { return ReadFile(dir_ + "/stderr"); }

bool ChildProcess::WaitForStdout(const std::string& text, std::chrono::milliseconds timeout) const {
  return PollFor(dir_ + "/stdout", text, timeout);
}
bool ChildProcess::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) const {
  return PollFor(dir_ + "/stderr", text, timeout);
}

ProgramResult RunProgram(std::vector<std::string> argv, std::chrono::milliseconds timeout) {
  ChildProcess child(std::move(argv));
  ProgramResult result;
  std::optional<int> status = child.Wait(timeout);
  // On a time-out the output read so far is still returned, and the child is killed by
  // ChildProcess's destructor when this function returns.
  result.status = status.value_or(-1000);
  result.out = child.Stdout();
  result.err = child.Stderr();
  return result;
}

TempDir::TempDir() : path_(MakeTempDir()) {}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::WriteFile(const std::string& name, const std::string& content) const {
  std::string path = path_ + "/" + name;
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete when its path is returned.
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

}  // namespace qnh::testing
