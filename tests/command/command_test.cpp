// The command as users meet it: arguments, exit statuses and what it prints.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "support/child_process.h"
#include "support/log_records.h"
#include "support/loopback_port.h"
#include "support/test_certificates.h"

namespace qnh::app {
namespace {

using qnh::testing::ChildProcess;
using qnh::testing::ShellCommand;
using qnh::testing::LogRecord;
using qnh::testing::ParseLogRecords;
using qnh::testing::RunProgram;
using qnh::testing::TempDir;
using qnh::testing::WithMessage;

// QNH_PROGRAM is a compile-time macro naming the built program that every test here starts, always
// as the first entry of the argument vector.
const std::string kProgram = QNH_PROGRAM;

// Help and parse errors share this usage text. Help prints it after a title line, and a parse
// error prints it between two copies of the message, so a change to any flag's help is made here
// once.
const std::string kUsage =
    "Usage:\n"
    "  quor-node-health [flags]\n"
    "\n"
    "Flags:\n"
    "      --check-config        check the configuration as a start would, bind nothing, and exit\n"
    "      --config string       path to application config (default "
    "\"/etc/quor-node-health/quor-node-health.yaml\")\n"
    "      --config-dir string   folder of drop-in files (*.yaml, *.yml) read after --config, in name order\n"
    "  -h, --help                help for quor-node-health\n"
    "      --version             print the version and the commit, and exit\n";

// Both spellings of the help flag must print the title and usage on standard output, leave
// standard error empty, and exit 0.
TEST(CommandTest, HelpGoesToStdoutAndExitsZero) {
  for (const char* flag : {"-h", "--help"}) {
    auto r = RunProgram({kProgram, flag});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Node health reporter\n\n" + kUsage);
    EXPECT_EQ(r.err, "");
  }
}

// The second argument vector names an absent config file before --version, and the run must still
// succeed, so the version is printed before any configuration is read.
TEST(CommandTest, VersionNamesTheCommitAndLoadsNothing) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{kProgram, "--version"}, {kProgram, "--config", "/absent.yaml", "--version"}}) {
    auto r = RunProgram(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "quor-node-health " QNH_VERSION " (commit " QNH_COMMIT ")\n");
    EXPECT_EQ(r.err, "");
  }
  // The commit is either the word unknown or exactly 12 lower-case hex digits; any other form
  // fails with the commit shown.
  const std::string commit = QNH_COMMIT;
  EXPECT_TRUE(commit == "unknown" || (commit.size() == 12 && commit.find_first_not_of("0123456789abcdef") == std::string::npos))
      << commit;
}

// The second case shows the message naming the flag without its "=1" value, and the parse stopping
// at the unknown flag before the valid --config that follows.
TEST(CommandTest, ParseErrorsPrintMessageUsageAndMessageAgain) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--verbose"}, "unknown flag: --verbose"},
      {{"--verbose=1", "--config", "x"}, "unknown flag: --verbose"},
      {{"-v"}, "unknown shorthand flag: 'v' in -v"},
      {{"--config"}, "flag needs an argument: --config"},
      {{"--config-dir"}, "flag needs an argument: --config-dir"},
      {{"--check-config", "--config-dir"}, "flag needs an argument: --config-dir"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{kProgram};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = RunProgram(argv);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_EQ(r.out, "");
    // The usage ends with its own newline and one more is added, so a blank line separates the
    // usage from the repeated message.
    EXPECT_EQ(r.err, "Error: " + c.message + "\n" + kUsage + "\n" + c.message + "\n");
  }
}

// The second form shows that --config=path is accepted and that a stray positional argument does
// not change the reported error, which is still the failed stat of the missing file.
TEST(CommandTest, MissingConfigPath) {
  TempDir dir;
  std::string path = dir.path() + "/absent.yaml";
  for (auto args : {std::vector<std::string>{kProgram, "--config", path},
                    std::vector<std::string>{kProgram, "--config=" + path, "positional"}}) {
    auto r = RunProgram(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "application is exiting after error: config file " + path +
                         " can't be read: stat " + path + ": No such file or directory\n");
  }
}

// A directory passes the stat but fails the read, and the message carries only the read error,
// without the "config file ... can't be read" wrapper of the missing-file case.
TEST(CommandTest, DirectoryAsConfigFailsWithoutLookUpContext) {
  TempDir dir;
  auto r = RunProgram({kProgram, "--config", dir.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "application is exiting after error: read " + dir.path() + ": Is a directory\n");
}

TEST(CommandTest, WrongTypeNamesTheLine) {
  TempDir dir;
  std::string path = dir.WriteFile("bad.yaml", "server:\n  port: abc\n");
  auto r = RunProgram({kProgram, "--config", path});
  EXPECT_EQ(r.status, 1);
  // rfind from position 0 checks only that standard error starts with the prefix.
  EXPECT_EQ(r.err.rfind("application is exiting after error: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("line 2"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Config loaded from"), std::string::npos);
}

TEST(CommandTest, HugeConfigIsRefused) {
  TempDir dir;
  // "filler: [" is 9 bytes, the ones are 1048566 and "]\n" is 2, so the file is 1048577 bytes, one
  // past the limit.
  std::string path = dir.WriteFile("huge.yaml", "filler: [" + std::string((1 << 20) - 10, '1') + "]\n");
  auto r = RunProgram({kProgram, "--config", path});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "application is exiting after error: config file " + path + " is larger than 1048576 bytes\n");
}

TEST(CommandTest, LoadedConfigIsAnnouncedWithLocalTimestamp) {
  TempDir dir;
  std::string path = dir.WriteFile("empty.yaml", "");
  auto r = RunProgram({kProgram, "--config", path});
  // The announcement must start standard error with a local date and time in YYYY/MM/DD HH:MM:SS
  // form. PartialMatch allows later output, since a start with an empty file goes on and fails.
  EXPECT_TRUE(::testing::internal::RE::PartialMatch(
      r.err, ::testing::internal::RE("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                     "Config loaded from: .*empty\\.yaml\n")))
      << r.err;
}

// The program with `config`, started by the shell with `redirections` applied, as an operator's
// unit file or script might start it (`quor-node-health --config f >&-`).
std::vector<std::string> ThroughShell(const std::string& config, const std::string& redirections) {
  // The config path is passed as $0 and quoted as "$0", so spaces in it survive. exec makes the
  // program replace the shell, so the exit status seen is the program's own.
  return {"/bin/sh", "-c", "exec " + ShellCommand(kProgram) + " --config \"$0\" " + redirections, config};
}

// Returns the file's lines without their newlines; a file that cannot be opened gives an empty
// list.
std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// With descriptor 0, 1 or 2 closed at start, opening the log file could take a standard descriptor
// number. The checks show that the file still receives records and that none is written twice.
TEST(CommandTest, ClosedStandardStreamsAreNotTakenByTheLogFile) {
  // Records go to standard output and to the file; the start fails (no
  // server section), so the records are the failure's, ending with the fatal one.
  for (const char* redirections : {">&-", "2>&-", "<&- >&- 2>&-"}) {
    SCOPED_TRACE(redirections);
    TempDir dir;
    const std::string log_file = dir.path() + "/records.log";
    const std::string config = dir.WriteFile("c.yaml", "log:\n  use_stdout: true\n  file: " + log_file + "\n");
    // The shell applies the redirections before exec, so the program starts with those descriptors
    // already closed.
    auto r = RunProgram(ThroughShell(config, redirections));
    EXPECT_EQ(r.status, 1);
    const std::vector<std::string> lines = Lines(log_file);
    // An empty file would mean no record reached the log file at all.
    ASSERT_FALSE(lines.empty());
    // The set of lines is smaller than the list whenever a record appears twice. With use_stdout
    // on, a log file opened as descriptor 1 would have each record written into it twice.
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()).size(), lines.size()) << "a record written twice";
    // Every line must begin as a JSON record with its level, so no plain-text output from the
    // other streams ends up in the file.
    for (const std::string& line : lines) EXPECT_EQ(line.rfind("{\"level\":", 0), 0u) << line;
    EXPECT_NE(lines.back().find("\"msg\":\"error starting quor-node-health app\""), std::string::npos);
  }
}

TEST(CommandTest, ClosedStandardOutputTakesRecordsWithoutWriteErrors) {
  TempDir dir;
  const std::string socket = dir.path() + "/qnh.sock";
  const std::string config = dir.WriteFile(
      "c.yaml", "log:\n  use_stdout: true\n  debug: true\nserver:\n  ip: " + socket + "\n  protocol: unix\n");
  // ChildProcess keeps the daemon running while the test waits, and its captured standard error
  // explains a failure.
  ChildProcess child(ThroughShell(config, ">&-"));
  // The socket's path is the address text "<ip>:<port>".
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polls every 10 ms for at most 20 s. With no port configured the address text ends in ":0", so
  // the socket file appears at the given path followed by ":0".
  while (!std::filesystem::exists(socket + ":0") && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The socket file shows that the start got as far as binding, so debug records have already been
  // written to the closed standard output.
  ASSERT_TRUE(std::filesystem::exists(socket + ":0")) << child.Stderr();
  // SIGTERM is the graceful stop: the program must exit with status 0 within 20 s.
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(std::chrono::seconds(20)), 0);
  // Writing records to the closed standard output must not produce write-error messages on
  // standard error.
  EXPECT_EQ(child.Stderr().find(" write error: "), std::string::npos) << child.Stderr();
}

// A configuration for a daemon on loopback; `extra` adds sections or keys.
std::string OnLoopback(int port, const std::string& extra = "") {
  return "log:\n  use_stdout: true\nserver:\n  ip: 127.0.0.1\n  port: " + std::to_string(port) +
         "\n  protocol: tcp\n" + extra;
}

// --check-config: one line per finding on standard error, status 1 for an
// error or an unknown key.
TEST(CheckConfigTest, FindingsAndStatus) {
  TempDir dir;
  // The cases below use these pairs as follows: server_b's key does not belong to server's
  // certificate, and expired_server's certificate has expired.
  const qnh::testing::TestCertificates certs;
  const std::string fifo = dir.path() + "/fifo.pem";
  // A FIFO is given as a certificate file, and the check must refuse it for not being a regular
  // file.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto tls = [](const std::string& cert, const std::string& key) {
    return "  tls: {cert_file: " + cert + ", key_file: " + key + "}\n";
  };
  // Each case gives a whole file and the expected start of standard error. ClampOnly exits 0
  // because a clamp is only a warning, while an unknown key exits 1 even with no error.
  // WarningsThenTheError shows warnings printed before the error that ends the check. Port 63299
  // does not need to be free, because a check binds nothing.
  struct Case {
    const char* name;
    std::string yaml;
    int status;
    std::string err;  // "{path}" stands for the file
    bool loads = true;  // the load itself passes
  } cases[] = {
      {"Good", OnLoopback(63299, "  health_port: 63298\nmetrics:\n  address: 127.0.0.1:0\n"), 0, ""},
      {"UnknownKeyInAKnownSection", OnLoopback(63299, "  tsl: {}\n"), 1,
       "{path}:7: warning: configuration key not known, ignored: server.tsl\n"},
      {"UnknownSection", OnLoopback(63299, "mystery: 1\n"), 1,
       "{path}:7: warning: configuration key not known, ignored: mystery\n"},
      {"ClampOnly", OnLoopback(63299, "  max_concurrent_reports: 5000\n"), 0,
       "{path}:7: warning: configuration setting out of range, clamped: server.max_concurrent_reports 5000, 1024 "
       "used\n"},
      {"UnknownOwnKey", OnLoopback(63299, "metrics:\n  adress: x\n"), 1,
       "error: configuration key not known: metrics.adress (line 8)\n", false},
      {"WarningsThenTheError", "server: {protocol: tcpx, colour: red}\n", 1,
       "{path}:1: warning: configuration key not known, ignored: server.colour\n"
       "error: error starting GRPC-server: failed to listen: listen tcpx: unknown network tcpx\n"},
      {"WarningsThenTheLoadError", "log: {colour: red}\nmetrics: {adress: x}\n", 1,
       "{path}:1: warning: configuration key not known, ignored: log.colour\n"
       "error: configuration key not known: metrics.adress (line 2)\n",
       false},
      {"NoProtocol", "", 1, "error: error starting GRPC-server: failed to listen: listen : unknown network \n"},
      {"MetricsPortClash", OnLoopback(63299, "metrics:\n  address: 127.0.0.1:63299\n"), 1,
       "error: metrics.address 127.0.0.1:63299 is on the port of server.port 63299: give each listener a port of "
       "its own\n", false},
      {"UnixPathTooLong", "server: {protocol: unix, ip: /" + std::string(200, 'x') + ", port: 1}\n", 1,
       "error: error starting GRPC-server: failed to listen: listen unix /" + std::string(200, 'x') +
           ":1: bind: invalid argument\n"},
      {"GoodTLS", OnLoopback(63299, tls(certs.server().cert, certs.server().key)), 0, ""},
      {"KeyOfAnotherCertificate", OnLoopback(63299, tls(certs.server().cert, certs.server_b().key)), 1,
       "error: error starting GRPC-server: server.tls.key_file " + certs.server_b().key +
           ": the key does not match the certificate of server.tls.cert_file " + certs.server().cert + "\n"},
      {"ExpiredCertificate", OnLoopback(63299, tls(certs.expired_server().cert, certs.expired_server().key)), 1,
       "error: error starting GRPC-server: server.tls.cert_file " + certs.expired_server().cert +
           ": the certificate has expired"},
      {"FIFOAsCertificate", OnLoopback(63299, tls(fifo, certs.server().key)), 1,
       "error: error starting GRPC-server: server.tls.cert_file: read " + fifo + ": not a regular file (a FIFO)\n"},
      {"MissingClientCA",
       OnLoopback(63299, "  tls: {cert_file: " + certs.server().cert + ", key_file: " + certs.server().key +
                             ", client_ca_file: " + dir.path() + "/absent.pem}\n"),
       1, "error: error starting GRPC-server: server.tls.client_ca_file: read " + dir.path() +
              "/absent.pem: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.WriteFile(std::string(c.name) + ".yaml", c.yaml);
    std::string err = c.err;
    // Only the first "{path}" is replaced; each case names the file at most once.
    if (size_t at = err.find("{path}"); at != std::string::npos) err.replace(at, 6, path);
    // The 10 s limit bounds each run, the FIFO case included.
    auto r = RunProgram({kProgram, "--check-config", "--config", path}, std::chrono::seconds(10));
    EXPECT_EQ(r.status, c.status);
    // Only the prefix is compared. The expired-certificate text has no closing newline, so more
    // text may follow "has expired".
    EXPECT_EQ(r.err.substr(0, err.size()), err);
    // The expected line count is the newlines in err, plus one when err ends without a newline.
    // The expired case has none and so counts as one line: the real output must hold exactly one
    // newline.
    const auto lines = std::count(err.begin(), err.end(), '\n') + (err.empty() || err.ends_with('\n') ? 0 : 1);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), lines) << r.err;
    // A check announces each loaded file on standard output, unlike a start, which leaves the
    // finding lines as the whole of standard error.
    EXPECT_EQ(r.out.find("Config loaded from: " + path + "\n") != std::string::npos, c.loads) << r.out;
  }
}

// What the start would stop on, in a drop-in too, names the drop-in.
TEST(CheckConfigTest, ChecksTheMergedDropIns) {
  TempDir dir;
  const std::string config = dir.WriteFile("c.yaml", OnLoopback(63299));
  ASSERT_EQ(::mkdir((dir.path() + "/d").c_str(), 0755), 0);
  const std::string drop_in = dir.WriteFile("d/10-typo.yaml", "server:\n  tsl: {}\n");
  auto r = RunProgram({kProgram, "--check-config", "--config", config, "--config-dir", dir.path() + "/d"});
  EXPECT_EQ(r.status, 1);
  // The drop-in's warning must be the whole of standard error, so the main file adds no findings
  // of its own.
  EXPECT_EQ(r.err, drop_in + ":2: warning: configuration key not known, ignored: server.tsl\n");
  EXPECT_NE(r.out.find("Config loaded from: " + config + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Config loaded from: " + drop_in + "\n"), std::string::npos) << r.out;

  // A second drop-in, later in name order, sets an unknown protocol. The merged configuration then
  // fails at the listen step, as a start would.
  dir.WriteFile("d/20-port.yaml", "server: {protocol: tcpx}\n");
  r = RunProgram({kProgram, "--check-config", "--config", config, "--config-dir", dir.path() + "/d"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("error: error starting GRPC-server: failed to listen: listen tcpx: unknown network tcpx\n"),
            std::string::npos)
      << r.err;
}

// The ports of the file are held by the test: a start could not bind them,
// a check passes, as it binds nothing.
TEST(CheckConfigTest, BindsNothing) {
  const qnh::testing::LoopbackSocket report, health, metrics;
  // The test binds and listens on all three ports, so a start of the program finds them in use.
  for (const auto* socket : {&report, &health, &metrics}) ASSERT_EQ(::listen(socket->fd(), 1), 0);
  TempDir dir;
  const std::string path = dir.WriteFile(
      "c.yaml", OnLoopback(report.port(), "  health_port: " + std::to_string(health.port()) +
                                              "\nmetrics:\n  address: " + metrics.address() + "\n"));
  auto checked = RunProgram({kProgram, "--check-config", "--config", path});
  EXPECT_EQ(checked.status, 0);
  EXPECT_EQ(checked.err, "");
  // A real start against the same file must fail, with the bind error among its records on
  // standard output, since OnLoopback turns use_stdout on.
  auto started = RunProgram({kProgram, "--config", path});
  EXPECT_EQ(started.status, 1);
  EXPECT_NE(started.out.find("bind: address already in use"), std::string::npos) << started.out;
}

// At a start, what the load noted waits for the logger and becomes warn
// records; standard error keeps only the "Config loaded from" lines.
TEST(StartTest, WarningsBecomeRecordsOnceTheLoggerExists) {
  TempDir dir;
  const std::string path = dir.WriteFile("c.yaml", "log: {use_stdout: true}\nserver:\n  protocol: tcpx\n  tsl: {}\n"
                                                   "  max_concurrent_reports: 2000\n");
  auto r = RunProgram({kProgram, "--config", path});
  EXPECT_EQ(r.status, 1);
  // No warning text may reach standard error: the load's findings are held and logged only once
  // the logger exists.
  EXPECT_EQ(r.err.find("warn"), std::string::npos) << r.err;
  const std::vector<LogRecord> records = ParseLogRecords(r.out);
  // At least the two warnings and the final error record are expected.
  ASSERT_GE(records.size(), 3u);
  // The warnings keep the order of their lines in the file, and each names its key, file and line.
  // The clamp record also carries the given 2000 and the 1024 that is used.
  EXPECT_EQ(records[0], (LogRecord{"warn", "configuration key not known, ignored",
                                   {{"key", "server.tsl"}, {"file", path}, {"line", "4"}}}));
  EXPECT_EQ(records[1], (LogRecord{"warn", "configuration setting out of range, clamped",
                                   {{"key", "server.max_concurrent_reports"}, {"value", "2000"}, {"used", "1024"},
                                    {"file", path}, {"line", "5"}}}));
  // The last record is the start failing on the unknown protocol tcpx.
  EXPECT_EQ(records.back().msg, "error starting quor-node-health app");
}

// Refusals of the daemon's own sections take the channel and status of every
// configuration refusal.
TEST(StartTest, OwnSectionRefusals) {
  struct Case {
    std::string yaml;
    std::string error;
  } cases[] = {
      {"server:\n  tls:\n", "server.tls.cert_file is not set: the tls section needs a certificate and its key"},
      {"server:\n  tls: {cert_file: c, key_file: k, crt: x}\n",
       "configuration key not known: server.tls.crt (line 2)"},
      {"server:\n  health_port: -1\n", "server.health_port -1 is out of range: 1 to 65535, or 0 for none"},
      {"metrics: {address: \"127.0.0.1:70000\"}\n",
       "metrics.address 127.0.0.1:70000: the port is not a number from 0 to 65535"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // Each case writes one file into a fresh folder, so no earlier case leaves a file behind.
    auto r = RunProgram({kProgram, "--config", dir.WriteFile("c.yaml", c.yaml)});
    EXPECT_EQ(r.status, 1);
    // These refusals share the "application is exiting after error: " prefix and status 1 with the
    // missing-file and type-error cases above.
    EXPECT_EQ(r.err, "application is exiting after error: " + c.error + "\n");
  }
}

// Drop-ins are read in name order and only *.yaml and *.yml files are taken, so c.yaml.orig is
// skipped and exactly three files are announced.
TEST(StartTest, EachDropInIsAnnouncedAndAFIFONeverBlocks) {
  TempDir dir;
  const std::string config = dir.WriteFile("c.yaml", "server: {protocol: tcpx}\n");
  ASSERT_EQ(::mkdir((dir.path() + "/d").c_str(), 0755), 0);
  const std::string a = dir.WriteFile("d/a.yaml", "");
  const std::string b = dir.WriteFile("d/b.yml", "");
  dir.WriteFile("d/c.yaml.orig", "");
  auto r = RunProgram({kProgram, "--config", config, "--config-dir", dir.path() + "/d"});
  EXPECT_EQ(r.status, 1);
  // FullMatch with {3} allows exactly three announcements and nothing else on standard error.
  EXPECT_TRUE(::testing::internal::RE::FullMatch(
      r.err, ::testing::internal::RE("([0-9/]+ [0-9:]+ Config loaded from: [^\n]+\n){3}")))
      << r.err;
  // The main file is announced first, then the drop-ins sorted by name.
  EXPECT_LT(r.err.find(config), r.err.find(a));
  EXPECT_LT(r.err.find(a), r.err.find(b));

  // A FIFO named like a drop-in must be refused for not being a regular file, and the 5 s limit
  // bounds the run.
  ASSERT_EQ(::mkfifo((dir.path() + "/d/fifo.yaml").c_str(), 0600), 0);
  r = RunProgram({kProgram, "--config", config, "--config-dir", dir.path() + "/d"}, std::chrono::seconds(5));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "application is exiting after error: read " + dir.path() + "/d/fifo.yaml: not a regular file (a FIFO)\n");
}

// With port 0 the system chooses the metrics port; the start record names it.
TEST(StartTest, MetricsRecordNamesTheChosenPort) {
  TempDir dir;
  const std::string socket = dir.path() + "/qnh.sock";
  // Port 0 in the metrics address lets the system choose the port; the report server listens on a
  // Unix socket so it needs no port.
  const std::string config = dir.WriteFile("c.yaml", "log: {use_stdout: true}\nserver: {protocol: unix, ip: " + socket +
                                                         "}\nmetrics: {address: \"127.0.0.1:0\"}\n");
  ChildProcess child({kProgram, "--config", config});
  // The report server's start record shows the start got that far before SIGTERM is sent.
  ASSERT_TRUE(child.WaitForStdout("starting GRPC-server at", std::chrono::seconds(20))) << child.Stderr();
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(std::chrono::seconds(20)), 0);
  const std::vector<LogRecord> started = WithMessage(ParseLogRecords(child.Stdout()), "starting metrics endpoint at 127.0.0.1:0");
  ASSERT_EQ(started.size(), 1u) << child.Stdout();
  // std::stoi throws on an empty or non-numeric field, which fails the test.
  const int port = std::stoi(started[0].Field("port"));
  // The chosen port must be a real one, 1 to 65535, not the 0 that was asked for.
  EXPECT_GT(port, 0);
  EXPECT_LE(port, 65535);
}

}  // namespace
}  // namespace qnh::app
