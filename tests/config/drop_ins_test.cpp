// Drop-in files: how they merge onto the --config file, which entries of
// the folder are read, and what a folder or an entry that cannot be read
// does.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "support/child_process.h"

namespace qnh::config {
namespace {

using qnh::testing::TempDir;
using Files = std::vector<std::pair<std::string, std::string>>;  // name, text

// A --config file and a drop-in folder beside it.
class DropIns {
 public:
  DropIns(const std::string& base, const Files& drop_ins) {
    base_ = dir_.WriteFile("base.yaml", base);
    ::mkdir(drop_in_dir().c_str(), 0755);
    for (const auto& [name, text] : drop_ins) dir_.WriteFile("conf.d/" + name, text);
  }
  std::string drop_in_dir() const { return dir_.path() + "/conf.d"; }
  std::string path(const std::string& name) const { return drop_in_dir() + "/" + name; }
  Error Load(LoadReport& report) const { return config::Load({base_, drop_in_dir()}, report); }

 private:
  TempDir dir_;
  std::string base_;
};

struct MergeCase {
  const char* name;
  std::string base;
  Files drop_ins;
  std::function<void(const AppConfig&)> check;
  friend void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }
};

class DropInMergeTest : public ::testing::TestWithParam<MergeCase> {};

TEST_P(DropInMergeTest, Merges) {
  const DropIns files(GetParam().base, GetParam().drop_ins);
  LoadReport report;
  Error err = files.Load(report);
  ASSERT_FALSE(err) << err.text();
  GetParam().check(*Config);
}

const std::string kTLS = "server:\n  tls: {cert_file: /c.pem, key_file: /k.pem, client_ca_file: /ca.pem}\n";

INSTANTIATE_TEST_SUITE_P(
    Rules, DropInMergeTest,
    ::testing::Values(
        // Mappings merge: a drop-in sets only the keys it names.
        MergeCase{"ScalarReplaces", "server: {ip: 10.0.0.1, port: 80, protocol: tcp}\n",
                  {{"port.yaml", "server: {port: 81}\n"}},
                  [](const AppConfig& c) {
                    EXPECT_EQ(c.Server.IP, "10.0.0.1");
                    EXPECT_EQ(c.Server.Port, 81);
                    EXPECT_EQ(c.Server.Protocol, "tcp");
                  }},
        MergeCase{"NestedMappingsMerge", kTLS, {{"tls.yaml", "server:\n  tls:\n    refresh_interval: 5\n"}},
                  [](const AppConfig& c) {
                    ASSERT_TRUE(c.Server.TLS);
                    EXPECT_EQ(c.Server.TLS->CertFile, "/c.pem");
                    EXPECT_EQ(c.Server.TLS->ClientCAFile, "/ca.pem");
                    EXPECT_EQ(c.Server.TLS->RefreshInterval, 5);
                  }},
        MergeCase{"NewSection", "server: {port: 80}\n", {{"metrics.yaml", "metrics: {address: \"127.0.0.1:0\"}\n"}},
                  [](const AppConfig& c) {
                    EXPECT_EQ(c.Metrics.Address, "127.0.0.1:0");
                    EXPECT_EQ(c.Server.Port, 80);
                  }},
        MergeCase{"SequenceReplaces", kTLS,
                  {{"a.yaml", "server: {tls: {allowed_clients: [a, b]}}\n"},
                   {"b.yaml", "server: {tls: {allowed_clients: [c]}}\n"}},
                  [](const AppConfig& c) { EXPECT_EQ(c.Server.TLS->AllowedClients, std::vector<std::string>{"c"}); }},
        // A key without a value changes nothing; an empty text or 0 gives the default back.
        MergeCase{"NullChangesNothing", "server: {port: 80, ip: 10.0.0.1}\nkubelet: {address: \"10.0.0.2:1\"}\n",
                  {{"a.yaml", "server: {port: ~, ip: null}\nkubelet:\n"}},
                  [](const AppConfig& c) {
                    EXPECT_EQ(c.Server.Port, 80);
                    EXPECT_EQ(c.Server.IP, "10.0.0.1");
                    EXPECT_EQ(c.Kubelet.Address, "10.0.0.2:1");
                  }},
        MergeCase{"NullTLSKeepsTheSection", kTLS, {{"a.yaml", "server: {tls: ~}\n"}},
                  [](const AppConfig& c) { EXPECT_EQ(c.Server.TLS->KeyFile, "/k.pem"); }},
        MergeCase{"EmptyTextAndZeroTakeTheDefault",
                  "kubelet: {address: \"10.0.0.2:1\"}\nhttp_healthzcheck: {http_timeout: 9}\n",
                  {{"a.yaml", "kubelet: {address: \"\"}\nhttp_healthzcheck: {http_timeout: 0}\n"}},
                  [](const AppConfig& c) {
                    EXPECT_EQ(c.Kubelet.Address, "127.0.0.1:10248");
                    EXPECT_EQ(c.HTTPHealthzcheck.HTTPTimeout, 5);
                  }},
        // Later names win, in byte order: "10-" before "9-", capitals before small letters.
        MergeCase{"ByteOrderOfNames", "",
                  {{"9-b.yaml", "server: {port: 2}\n"}, {"10-a.yaml", "server: {port: 1, ip: x}\n"},
                   {"B.yml", "server: {ip: y}\n"}, {"a.yaml", "server: {protocol: unix}\n"}},
                  [](const AppConfig& c) {
                    EXPECT_EQ(c.Server.Port, 2);
                    EXPECT_EQ(c.Server.IP, "y");
                    EXPECT_EQ(c.Server.Protocol, "unix");
                  }},
        // Backup, lock and hidden files, and other names, are not read.
        MergeCase{"OnlyYamlNames", "server: {port: 1}\n",
                  {{"a.yaml~", "server: {port: 2}\n"}, {"a.yaml.bak", "server: {port: 3}\n"},
                   {".#a.yaml", "server: {port: 4}\n"}, {".hidden.yml", "server: {port: 5}\n"},
                   {"a.conf", "server: {port: 6}\n"}, {"a.yaml.swp", ": : :\n"}},
                  [](const AppConfig& c) { EXPECT_EQ(c.Server.Port, 1); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DropInTest, EachFileIsListedAndWarningsNameIt) {
  const DropIns files("server: {colour: blue}\n", {{"20-b.yaml", "server:\n  port: 1\n  tsl: {}\n"},
                                                  {"10-a.yml", "server:\n  max_concurrent_reports: 2000\n"},
                                                  {"ignored.txt", "x"}});
  LoadReport report;
  ASSERT_FALSE(files.Load(report));
  ASSERT_EQ(report.files.size(), 3u);
  EXPECT_EQ(report.files[1], files.path("10-a.yml"));
  EXPECT_EQ(report.files[2], files.path("20-b.yaml"));
  ASSERT_EQ(report.warnings.size(), 3u);
  EXPECT_EQ(report.warnings[0].key, "server.colour");
  EXPECT_EQ(report.warnings[0].file, report.files[0]);
  EXPECT_EQ(std::tie(report.warnings[1].key, report.warnings[1].file, report.warnings[1].line),
            std::make_tuple(std::string("server.tsl"), files.path("20-b.yaml"), int64_t{3}));
  EXPECT_EQ(std::tie(report.warnings[2].message, report.warnings[2].file, report.warnings[2].line),
            std::make_tuple(std::string(kClamped), files.path("10-a.yml"), int64_t{2}));
}

// The bound on listed unknown keys holds for all the files of a load.
TEST(DropInTest, UnknownKeysAreListedUpToTheBoundInAll) {
  auto keys = [](const std::string& prefix) {
    std::string yaml = "server:\n";
    for (int i = 0; i < 80; ++i) yaml += "  " + prefix + std::to_string(i) + ": 1\n";
    return yaml;
  };
  const DropIns files(keys("a"), {{"b.yaml", keys("b")}});
  LoadReport report;
  ASSERT_FALSE(files.Load(report));
  ASSERT_EQ(report.warnings.size(), 100u);
  EXPECT_EQ(report.warnings.back().key, "server.b19");
  EXPECT_EQ(report.warnings.back().file, files.path("b.yaml"));
  EXPECT_EQ(report.unlisted_unknown_keys, 60u);
}

// Whatever the folder holds, the load ends at once: refused, never waiting.
struct RefusalCase {
  const char* name;
  Files drop_ins;
  std::function<void(const DropIns&)> prepare;
  std::string error;  // "{dir}" stands for the folder
  friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
};

class DropInRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(DropInRefusalTest, Refused) {
  const DropIns files("server: {port: 1}\n", GetParam().drop_ins);
  if (GetParam().prepare) GetParam().prepare(files);
  std::string error = GetParam().error;
  for (size_t at; (at = error.find("{dir}")) != std::string::npos;) error.replace(at, 5, files.drop_in_dir());
  LoadReport report;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(files.Load(report).text(), error);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

std::string Many(size_t count) { return std::string(count, 'x'); }

INSTANTIATE_TEST_SUITE_P(
    Folder, DropInRefusalTest,
    ::testing::Values(
        RefusalCase{"NoFolder", {}, [](const DropIns& f) { ::rmdir(f.drop_in_dir().c_str()); },
                    "config dir {dir} can't be read: open {dir}: No such file or directory"},
        RefusalCase{"FolderIsAFIFO", {}, [](const DropIns& f) {
                      ::rmdir(f.drop_in_dir().c_str());
                      ::mkfifo(f.drop_in_dir().c_str(), 0600);
                    },
                    "config dir {dir} can't be read: open {dir}: Not a directory"},
        RefusalCase{"EntryIsAFolder", {}, [](const DropIns& f) { ::mkdir(f.path("a.yaml").c_str(), 0755); },
                    "read {dir}/a.yaml: Is a directory"},
        RefusalCase{"EntryIsAFIFO", {}, [](const DropIns& f) { ::mkfifo(f.path("a.yaml").c_str(), 0600); },
                    "read {dir}/a.yaml: not a regular file (a FIFO)"},
        RefusalCase{"EntryIsADevice", {}, [](const DropIns& f) { (void)!::symlink("/dev/zero", f.path("a.yaml").c_str()); },
                    "read {dir}/a.yaml: not a regular file (a character device)"},
        RefusalCase{"DanglingLink", {}, [](const DropIns& f) { (void)!::symlink("gone.yaml", f.path("a.yaml").c_str()); },
                    "read {dir}/a.yaml: No such file or directory"},
        RefusalCase{"BadYamlNamesTheFile", {{"a.yaml", "server: {port: 2}\n"}, {"b.yaml", "server:\n  port: abc\n"}}, {},
                    "{dir}/b.yaml: yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `abc` into int64"},
        RefusalCase{"UnknownOwnKeyNamesTheFile", {{"m.yaml", "metrics: {adress: x}\n"}}, {},
                    "{dir}/m.yaml: configuration key not known: metrics.adress (line 1)"},
        RefusalCase{"RangeNamesTheFile", {{"h.yaml", "server: {health_port: -1}\n"}}, {},
                    "{dir}/h.yaml: server.health_port -1 is out of range: 1 to 65535, or 0 for none"},
        RefusalCase{"NullTLSTurnsItOn", {{"t.yaml", "server:\n  tls:\n"}}, {},
                    "server.tls.cert_file is not set: the tls section needs a certificate and its key"},
        RefusalCase{"TooManyDropIns", {}, [](const DropIns& f) {
                      for (int i = 0; i < 65; ++i) (void)!::close(::creat(f.path(std::to_string(i) + ".yaml").c_str(), 0600));
                    },
                    "config dir {dir} holds more than 64 drop-in files"},
        RefusalCase{"TooManyEntries", {}, [](const DropIns& f) {
                      for (int i = 0; i < 4100; ++i) (void)!::close(::creat(f.path(std::to_string(i)).c_str(), 0600));
                    },
                    "config dir {dir} holds more than 4096 entries"},
        RefusalCase{"TooManyBytes",
                    {{"a.yaml", "# " + Many(600'000) + "\n"}, {"b.yaml", "# " + Many(600'000) + "\n"}}, {},
                    "config dir {dir}: its drop-in files hold more than 1048576 bytes together"}),
    [](const auto& info) { return std::string(info.param.name); });

// ConfigMap volumes hold their files as links into a hidden folder.
TEST(DropInTest, LinksToRegularFilesAreRead) {
  const DropIns files("", {});
  ASSERT_EQ(::mkdir(files.path("..data").c_str(), 0755), 0);
  TempDir elsewhere;
  const std::string target = elsewhere.WriteFile("real.yaml", "server: {port: 7}\n");
  ASSERT_EQ(::symlink(target.c_str(), files.path("..data/port.yaml").c_str()), 0);
  ASSERT_EQ(::symlink("..data/port.yaml", files.path("port.yaml").c_str()), 0);
  LoadReport report;
  ASSERT_FALSE(files.Load(report));
  EXPECT_EQ(Config->Server.Port, 7);
  EXPECT_EQ(report.files.back(), files.path("port.yaml"));
}

}  // namespace
}  // namespace qnh::config
