/*
 * Tests the configuration loader through initFromString and InitFromFile. It covers defaults for
 * an empty file, YAML typing and merge-key rules, refusals that leave the previous global Config
 * in place, the 1 MiB size limit, and the unknown-key warnings a LoadReport collects. Each
 * successful load replaces the global Config, so every test reads Config right after a load of its
 * own. Loads, refusals and warnings are table-driven, and in the parameterized suites each case's
 * name becomes the test's name.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace qnh::config {
namespace {

using qnh::testing::TempDir;

// CheckConfig must fail with errGlobalConfig and its fixed text while Config is still null.
TEST(ConfigTest, CheckConfigBeforeAnyLoad) {
  // A child process started afresh runs only this test, so nothing has been
  // loaded there whatever the other tests of this binary did before.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Under emulation the program starts afresh under the emulator too.
  ::testing::internal::SetInjectableArgvs(qnh::testing::LaunchArgv(::testing::internal::GetArgvs()));
  // The child checks both the error's identity and its text, and its exit code carries the
  // combined result back to the parent.
  EXPECT_EXIT(
      {
        const bool before_load = Config == nullptr && CheckConfig().Is(errGlobalConfig) &&
                                 CheckConfig().text() == "global configuration is not initialized";
        std::exit(before_load ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// An empty text and a text of only comments must both load without error and give every field its
// default.
TEST(ConfigTest, EmptyAndCommentOnlyFilesTakeEveryDefault) {
  for (const char* text : {"", "# nothing here\n   # at all\n"}) {
    ASSERT_FALSE(initFromString(text)) << text;
    ASSERT_FALSE(CheckConfig());
    // Config points at the configuration set up by the last successful load.
    const AppConfig& c = *Config;
    EXPECT_EQ(c.Log.File, "");
    EXPECT_FALSE(c.Log.UseStdout);
    EXPECT_FALSE(c.Log.Debug);
    EXPECT_EQ(c.Server.IP, "");
    EXPECT_EQ(c.Server.Port, 0);
    EXPECT_EQ(c.Server.Protocol, "");
    EXPECT_EQ(c.HTTPHealthzcheck.HTTPTimeout, 5);
    EXPECT_EQ(c.HTTPHealthzcheck.DialTimeout, 15);
    EXPECT_EQ(c.HTTPHealthzcheck.KeepAliveTimeout, 15);
    EXPECT_EQ(c.HTTPHealthzcheck.IdleConnTimeout, 25);
    EXPECT_EQ(c.HTTPHealthzcheck.CheckAttempts, 3);
    EXPECT_EQ(c.HTTPHealthzcheck.CheckInterval, 3);
    EXPECT_EQ(c.GRPCHealthzcheck.DialDeadline, 5);
    EXPECT_EQ(c.GRPCHealthzcheck.GRPCDeadline, 10);
    // Every address default is a loopback host and port, except containerd's, which is a socket
    // path.
    EXPECT_EQ(c.Containerd.SocketPath, "/run/containerd/containerd.sock");
    EXPECT_EQ(c.KubeAPIServer.Address, "127.0.0.1:6443");
    EXPECT_EQ(c.Kubelet.Address, "127.0.0.1:10248");
    EXPECT_EQ(c.QuorNodeAdm.Address, "127.0.0.1:63202");
    EXPECT_EQ(c.Cilium.AgentAddress, "127.0.0.1:9879");
    EXPECT_EQ(c.Cilium.OperatorAddress, "127.0.0.1:9234");
    EXPECT_EQ(c.Cilium.EnvoyAddress, "127.0.0.1:9878");
    EXPECT_EQ(c.Metrics.Address, "") << "no metrics endpoint unless asked for";
  }
}

// The example that the package installs beside the documentation.
TEST(ConfigTest, MetricsExampleLoads) {
  // QNH_SOURCE_DIR is a compile-time macro naming the source tree's root, so the example is read
  // from the tree.
  std::ifstream in(QNH_SOURCE_DIR "/configs/examples/metrics.yaml");
  ASSERT_TRUE(in);
  // The whole file is read into one string. The extra parentheses keep the line from being parsed
  // as a function declaration.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(initFromString(text));
  // The example sets the metrics address, which is empty by default.
  EXPECT_EQ(Config->Metrics.Address, "127.0.0.1:63205");
}

// PrintTo makes gtest show only the case name for a failing parameter instead of the struct's
// bytes.
struct LoadCase {
  const char* name;
  const char* yaml;
  std::function<void(const AppConfig&)> check;
  friend void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }
};

class ConfigLoadTest : public ::testing::TestWithParam<LoadCase> {};

// Every case must load without error, and its check then reads the fields of the Config just set.
TEST_P(ConfigLoadTest, Loads) {
  ASSERT_FALSE(initFromString(GetParam().yaml));
  GetParam().check(*Config);
}

// The final lambda names each instantiated test after its case, so case names must be unique and
// use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigLoadTest,
    ::testing::Values(
        LoadCase{"ZeroAndNegativeTakeDefault",
                 "http_healthzcheck:\n  check_attempts: 0\n  check_interval: -2\n  http_timeout: 1\n",
                 [](const AppConfig& c) {
                   // check_attempts 0 and check_interval -2 both fall back to 3, while the
                   // positive http_timeout 1 is kept: only values of zero or below are replaced.
                   EXPECT_EQ(c.HTTPHealthzcheck.CheckAttempts, 3);
                   EXPECT_EQ(c.HTTPHealthzcheck.CheckInterval, 3);
                   EXPECT_EQ(c.HTTPHealthzcheck.HTTPTimeout, 1);
                 }},
        LoadCase{"EmptyAddressTakesDefault", "kubelet:\n  address: \"\"\n",
                 [](const AppConfig& c) { EXPECT_EQ(c.Kubelet.Address, "127.0.0.1:10248"); }},
        LoadCase{"UnknownKeysAndSectionsIgnored",
                 "server:\n  ip: 127.0.0.1\n  colour: blue\n  port: 8080\nmystery:\n  a: [1, 2]\n"
                 "grpc_healthzcheck:\n  nested: {deep: {deeper: 1}}\n  grpc_deadline: 7\n",
                 [](const AppConfig& c) {
                   // Unknown keys in a known section, an unknown section and nesting under an
                   // unknown key are all skipped, and the known keys around them still load.
                   EXPECT_EQ(c.Server.IP, "127.0.0.1");
                   EXPECT_EQ(c.Server.Port, 8080);
                   EXPECT_EQ(c.GRPCHealthzcheck.GRPCDeadline, 7);
                 }},
        LoadCase{"Yaml11Flags", "log:\n  use_stdout: yes\n  debug: on\n",
                 [](const AppConfig& c) {
                   // The YAML 1.1 spellings yes and on are read as true here, and no and off as
                   // false in the next case.
                   EXPECT_TRUE(c.Log.UseStdout);
                   EXPECT_TRUE(c.Log.Debug);
                 }},
        LoadCase{"FlagsOffAndNo", "log:\n  use_stdout: no\n  debug: off\n",
                 [](const AppConfig& c) {
                   EXPECT_FALSE(c.Log.UseStdout);
                   EXPECT_FALSE(c.Log.Debug);
                 }},
        LoadCase{"KeysAreCaseSensitive", "server:\n  Port: 80\n  port: 81\n",
                 [](const AppConfig& c) { EXPECT_EQ(c.Server.Port, 81); }},
        LoadCase{"NumbersAsTextForTextFields", "server:\n  ip: 10\n  protocol: tcp\n",
                 [](const AppConfig& c) {
                   // The unquoted 10 is accepted for the text field ip and kept as the text "10".
                   EXPECT_EQ(c.Server.IP, "10");
                   EXPECT_EQ(c.Server.Protocol, "tcp");
                 }},
        LoadCase{"Int64Range", "server:\n  port: 9223372036854775807\n",
                 [](const AppConfig& c) { EXPECT_EQ(c.Server.Port, INT64_MAX); }},
        LoadCase{"NullSectionAndValues", "log:\nserver:\n  port: ~\n",
                 [](const AppConfig& c) {
                   // A section with no value and a key set to ~ both leave their defaults: port 0
                   // and use_stdout false.
                   EXPECT_EQ(c.Server.Port, 0);
                   EXPECT_FALSE(c.Log.UseStdout);
                 }},
        // Merge keys: a mapping's own keys win wherever they stand, then the
        // merged mappings in the order written, merges of merges included.
        LoadCase{"MergeKeyOwnKeysWin",
                 "base: &base {ip: 10.0.0.1, port: 80, protocol: tcp}\n"
                 "server:\n  port: 81\n  <<: *base\n",
                 [](const AppConfig& c) {
                   // The mapping's own port 81 beats the merged 80 although it is written before
                   // the <<, while ip and protocol come from the merged mapping.
                   EXPECT_EQ(c.Server.IP, "10.0.0.1");
                   EXPECT_EQ(c.Server.Port, 81);
                   EXPECT_EQ(c.Server.Protocol, "tcp");
                 }},
        LoadCase{"MergeKeyListEarlierWins",
                 "a: &a {port: 1}\nb: &b {port: 2, ip: x, <<: {protocol: unix}}\nserver: {<<: [*a, *b]}\n",
                 [](const AppConfig& c) {
                   // In a list of merges the earlier mapping wins: port 1 from a beats port 2 from
                   // b. ip comes from b, and protocol from the mapping merged into b.
                   EXPECT_EQ(c.Server.Port, 1);
                   EXPECT_EQ(c.Server.IP, "x");
                   EXPECT_EQ(c.Server.Protocol, "unix");
                 }},
        LoadCase{"MergeKeyAtTopAndTagged",
                 "defaults: &d\n  kubelet: {address: \"10.0.0.2:1\"}\n<<: *d\n"
                 "cilium: {!!merge <<: {agent_address: \"10.0.0.3:2\"}}\n",
                 [](const AppConfig& c) {
                   // A merge at the top level brings in whole sections, and the explicit !!merge
                   // tag on << acts like the plain key.
                   EXPECT_EQ(c.Kubelet.Address, "10.0.0.2:1");
                   EXPECT_EQ(c.Cilium.AgentAddress, "10.0.0.3:2");
                 }},
        LoadCase{"MergeKeyNamingItsOwnMapping", "server: &s {port: 5, <<: *s}\n",
                 [](const AppConfig& c) { EXPECT_EQ(c.Server.Port, 5); }},
        LoadCase{"QuotedMergeKeyIsAnUnknownKey", "server: {\"<<\": {port: 5}}\n",
                 [](const AppConfig& c) { EXPECT_EQ(c.Server.Port, 0); }},
        LoadCase{"NoTLSKeyIsPlaintext", "server:\n  port: 5\n",
                 [](const AppConfig& c) {
                   // A server section without a tls key leaves TLS empty, so the server speaks
                   // plaintext, and health_port stays 0.
                   EXPECT_FALSE(c.Server.TLS);
                   EXPECT_EQ(c.Server.HealthPort, 0);
                 }},
        LoadCase{"TLSSectionWithDefaults",
                 "server:\n  port: 5\n  health_port: 6\n  tls:\n    cert_file: /c.pem\n    key_file: /k.pem\n"
                 "    client_ca_file: /ca.pem\n    allowed_clients: [controller.example, \"spiffe://x/c\"]\n",
                 [](const AppConfig& c) {
                   // ASSERT ends the case before the TLS dereferences below when TLS is absent.
                   ASSERT_TRUE(c.Server.TLS);
                   EXPECT_EQ(c.Server.TLS->CertFile, "/c.pem");
                   EXPECT_EQ(c.Server.TLS->KeyFile, "/k.pem");
                   EXPECT_EQ(c.Server.TLS->ClientCAFile, "/ca.pem");
                   EXPECT_EQ(c.Server.TLS->AllowedClients,
                             (std::vector<std::string>{"controller.example", "spiffe://x/c"}));
                   // When they are not written, refresh_interval defaults to 60 and the TLS port
                   // to 0.
                   EXPECT_EQ(c.Server.TLS->RefreshInterval, 60);
                   EXPECT_EQ(c.Server.TLS->Port, 0);
                   EXPECT_EQ(c.Server.HealthPort, 6);
                 }},
        LoadCase{"QuotedNumberIsAnIdentity",
                 "server:\n  tls: {cert_file: c, key_file: k, client_ca_file: ca, allowed_clients: [\"1\", 'yes']}\n",
                 [](const AppConfig& c) {
                   // The quoted "1" and 'yes' stay texts in allowed_clients, unlike the unquoted
                   // forms the reject cases refuse.
                   EXPECT_EQ(c.Server.TLS->AllowedClients, (std::vector<std::string>{"1", "yes"}));
                 }},
        LoadCase{"TLSOnPortOfItsOwn",
                 "server:\n  port: 5\n  tls: {cert_file: c, key_file: k, refresh_interval: 2, port: 7}\n",
                 [](const AppConfig& c) {
                   // A TLS section may carry its own refresh interval and a port apart from
                   // server.port 5.
                   ASSERT_TRUE(c.Server.TLS);
                   EXPECT_EQ(c.Server.TLS->RefreshInterval, 2);
                   EXPECT_EQ(c.Server.TLS->Port, 7);
                 }},
        LoadCase{"MetricsTLSOfItsOwn",
                 "server:\n  port: 5\n  tls: {cert_file: c, key_file: k}\nmetrics:\n  address: ':9'\n"
                 "  tls: {cert_file: mc, key_file: mk, client_ca_file: mca, allowed_clients: [prometheus],\n"
                 "        crl_file: mcrl, refresh_interval: 5}\n",
                 [](const AppConfig& c) {
                   // The metrics endpoint has a TLS section of its own, with the same fields plus
                   // crl_file, and setting it leaves the server's TLS section as written.
                   ASSERT_TRUE(c.Metrics.TLS);
                   EXPECT_EQ(c.Metrics.TLS->CertFile, "mc");
                   EXPECT_EQ(c.Metrics.TLS->KeyFile, "mk");
                   EXPECT_EQ(c.Metrics.TLS->ClientCAFile, "mca");
                   EXPECT_EQ(c.Metrics.TLS->AllowedClients, (std::vector<std::string>{"prometheus"}));
                   EXPECT_EQ(c.Metrics.TLS->CRLFile, "mcrl");
                   EXPECT_EQ(c.Metrics.TLS->RefreshInterval, 5);
                   EXPECT_EQ(c.Server.TLS->CertFile, "c") << "the sections are apart";
                 }},
        LoadCase{"MetricsWithoutTLSIsPlaintext", "metrics:\n  address: ':9'\n",
                 [](const AppConfig& c) { EXPECT_FALSE(c.Metrics.TLS); }}),
    [](const auto& info) { return std::string(info.param.name); });

// PrintTo shows only the case name when a case fails.
struct RejectCase {
  const char* name;
  std::string yaml;
  std::string part;  // what the message must hold: at least the line it names
  friend void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.name; }
};

// A server section that merges `count` distinct mappings.
std::string MergingMappings(int count) {
  std::string list;
  // For count 3 the result is "server: {<<: [{k0: 1}, {k1: 1}, {k2: 1}]}": each mapping has a key
  // of its own, so none repeats another.
  for (int i = 0; i < count; ++i) list += (i ? ", {k" : "{k") + std::to_string(i) + ": 1}";
  return "server: {<<: [" + list + "]}\n";
}

class ConfigRejectTest : public ::testing::TestWithParam<RejectCase> {};

// Before each refusal server.port 1234 is loaded. The failed load must keep that Config and its
// values, never a partial result.
TEST_P(ConfigRejectTest, FailsWholeLoadAndKeepsPreviousConfig) {
  ASSERT_FALSE(initFromString("server:\n  port: 1234\n"));
  const AppConfig* before = Config;
  Error err = initFromString(GetParam().yaml);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find(GetParam().part), std::string::npos) << err.text();
  // An equal pointer shows that no new configuration object replaced the old one.
  EXPECT_EQ(Config, before);
  EXPECT_EQ(Config->Server.Port, 1234);
}

// 9223372036854775808 is one past INT64_MAX. MergingMappings(300) is past the 256 limit on merged
// mappings, and 600 nested brackets are past the 499-level limit. Control bytes quoted from the
// file must come back escaped, for example \e as \x1b. A tls key that is present, even empty or
// null, requires a certificate, while a flag, a text or a list under tls is a type error.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigRejectTest,
    ::testing::Values(RejectCase{"TextForInteger", "server:\n  ip: x\n  port: abc\n", "line 3"},
                      RejectCase{"QuotedNumberForInteger", "server:\n  port: \"80\"\n", "line 2"},
                      RejectCase{"FloatForInteger", "http_healthzcheck:\n  http_timeout: 1.5\n", "line 2"},
                      RejectCase{"IntegerOverflow", "server:\n  port: 9223372036854775808\n", "line 2"},
                      RejectCase{"IntegerForFlag", "log:\n  debug: 1\n", "line 2"},
                      RejectCase{"ListForText", "kubelet:\n  address: [a, b]\n", "line 2"},
                      RejectCase{"ScalarForSection", "log: verbose\n", "line 1"},
                      RejectCase{"MalformedYaml", "server:\n  port: [1, 2\n", "line"},
                      RejectCase{"MergeOfScalar", "server:\n  <<: 5\n",
                                 "line 2: map merge requires map or sequence of maps as the value"},
                      RejectCase{"MergeOfListWithScalar", "server:\n  <<: [{port: 1}, 2]\n",
                                 "line 2: map merge requires map or sequence of maps as the value"},
                      RejectCase{"WrongTypeInMergedMapping", "base: &b\n  port: abc\nserver: {<<: *b}\n", "line 2"},
                      RejectCase{"TooManyMergedMappings", MergingMappings(300),
                                 "line 1: more than 256 mappings merged into one"},
                      RejectCase{"NestedTooDeep", "x: " + std::string(600, '[') + std::string(600, ']'),
                                 "line 1: collections nested deeper than 499 levels"},
                      // Control bytes quoted from the file come out escaped.
                      RejectCase{"ControlBytesInValue", "server:\n  port: \"a\\e[31m\\a\\u0085\\tb\"\n",
                                 "line 2: cannot unmarshal !!str `a\\x1b[31m\\x07\\u0085\\tb` into int64"},
                      RejectCase{"AllowedClientsNotAList", "server:\n  tls: {allowed_clients: a}\n",
                                 "line 2: cannot unmarshal !!str `a` into []string"},
                      // A `tls` key that is there is TLS or a refusal, whatever its YAML form.
                      RejectCase{"EmptyTLSSection", "server:\n  tls: {}\n", "server.tls.cert_file is not set"},
                      RejectCase{"TLSWithNoValue", "server:\n  port: 5\n  tls:\n", "server.tls.cert_file is not set"},
                      RejectCase{"TLSTilde", "server:\n  tls: ~\n", "server.tls.cert_file is not set"},
                      RejectCase{"TLSNull", "server: {tls: null}\n", "server.tls.cert_file is not set"},
                      RejectCase{"TLSTaggedNull", "server:\n  tls: !!null\n", "server.tls.cert_file is not set"},
                      RejectCase{"TLSFlag", "server:\n  tls: on\n", "line 2: cannot unmarshal !!bool `on` into config.TLSConfig"},
                      RejectCase{"TLSText", "server:\n  tls: \"\"\n", "line 2: cannot unmarshal !!str `` into config.TLSConfig"},
                      RejectCase{"TLSSequence", "server:\n  tls: [cert_file, key_file]\n",
                                 "line 2: cannot unmarshal !!seq into config.TLSConfig"},
                      RejectCase{"TLSNullInAMergedMapping", "server: {<<: {tls: ~}}\n", "server.tls.cert_file is not set"},
                      RejectCase{"KeyWithoutCertificate", "server:\n  tls: {key_file: k}\n",
                                 "server.tls.cert_file is not set"},
                      RejectCase{"CertificateWithoutKey", "server:\n  tls: {cert_file: c}\n",
                                 "server.tls.key_file is not set"},
                      RejectCase{"ClientCAWithoutCertificate", "server:\n  tls: {client_ca_file: ca}\n",
                                 "server.tls.client_ca_file is set without tls.cert_file"},
                      RejectCase{"AllowedClientsWithoutCertificate", "server:\n  tls: {allowed_clients: [a]}\n",
                                 "server.tls.allowed_clients is set without tls.cert_file"},
                      RejectCase{"AllowedClientsWithoutClientCA",
                                 "server:\n  tls: {cert_file: c, key_file: k, allowed_clients: [a]}\n",
                                 "server.tls.allowed_clients is set without tls.client_ca_file"},
                      // A YAML integer or flag is not an identity.
                      RejectCase{"NumbersAsAllowedClients",
                                 "server:\n  tls: {cert_file: c, key_file: k, client_ca_file: ca,\n"
                                 "    allowed_clients: [1, 2]}\n",
                                 "line 3: cannot unmarshal !!int `1` into a text"},
                      RejectCase{"FlagAsAllowedClient",
                                 "server:\n  tls: {cert_file: c, key_file: k, client_ca_file: ca, allowed_clients: [a, yes]}\n",
                                 "line 2: cannot unmarshal !!bool `yes` into a text"},
                      RejectCase{"NullAsAllowedClient",
                                 "server:\n  tls: {cert_file: c, key_file: k, client_ca_file: ca, allowed_clients: [~]}\n",
                                 "line 2: cannot unmarshal !!null into a text"},
                      RejectCase{"CRLFileWithoutClientCA",
                                 "server:\n  tls: {cert_file: c, key_file: k, crl_file: crl}\n",
                                 "server.tls.crl_file is set without tls.client_ca_file"},
                      RejectCase{"EmptyAllowedClient",
                                 "server:\n  tls: {cert_file: c, key_file: k, client_ca_file: ca, "
                                 "allowed_clients: [a, \"\"]}\n",
                                 "server.tls.allowed_clients: entry 2 is empty"},
                      RejectCase{"TLSPortIsPlaintextPort",
                                 "server:\n  port: 5\n  tls: {cert_file: c, key_file: k, port: 5}\n",
                                 "server.tls.port 5 is server.port too"},
                      RejectCase{"HealthPortIsReportPort", "server:\n  port: 5\n  health_port: 5\n",
                                 "server.health_port 5 is the report port too"},
                      RejectCase{"HealthPortIsTLSPort",
                                 "server:\n  port: 5\n  health_port: 7\n  tls: {cert_file: c, key_file: k, port: 7}\n",
                                 "server.health_port 7 is the report port too"},
                      // The metrics endpoint's TLS section has the same rules, its own prefix.
                      RejectCase{"EmptyMetricsTLS", "metrics:\n  address: ':9'\n  tls:\n",
                                 "metrics.tls.cert_file is not set: the tls section needs a certificate and its key"},
                      RejectCase{"MetricsAllowedClientsWithoutClientCA",
                                 "metrics: {address: ':9', tls: {cert_file: c, key_file: k, allowed_clients: [a]}}\n",
                                 "metrics.tls.allowed_clients is set without tls.client_ca_file"},
                      RejectCase{"MetricsCRLWithoutClientCA",
                                 "metrics: {address: ':9', tls: {cert_file: c, key_file: k, crl_file: l}}\n",
                                 "metrics.tls.crl_file is set without tls.client_ca_file"},
                      RejectCase{"MetricsTLSWithoutAddress", "metrics: {tls: {cert_file: c, key_file: k}}\n",
                                 "metrics.tls is set without metrics.address: no endpoint would speak it"},
                      RejectCase{"MetricsTLSRefreshNegative",
                                 "metrics: {address: ':9', tls: {cert_file: c, key_file: k, refresh_interval: -1}}\n",
                                 "metrics.tls.refresh_interval -1 is out of range: 1 to 86400, or 0 for the default 60"},
                      RejectCase{"ControlByteInReaderMessage", "server:\n  port: \"\\\x1b\"\n",
                                 "line 2: unknown escape character: \\x1b"}),
    [](const auto& info) { return std::string(info.param.name); });

// 1 MiB of comment lines: the largest file the loader accepts.
std::string Mebibyte() {
  // Each line is 2 + 1021 + 1 = 1024 bytes, so 1024 lines reach exactly 1048576 bytes and the loop
  // stops without overshooting.
  const std::string line = "# " + std::string(1021, 'x') + "\n";
  std::string text;
  while (text.size() < (1 << 20)) text += line;
  return text;
}

TEST(ConfigFileTest, FilesAboveOneMebibyteAreRefused) {
  TempDir dir;
  const std::string largest = Mebibyte();
  // Exactly 1 MiB is accepted, and one extra newline makes 1048577 bytes, which is refused, so the
  // limit is inclusive.
  ASSERT_EQ(largest.size(), 1u << 20);
  const std::string accepted = dir.WriteFile("largest.yaml", largest);
  const std::string refused = dir.WriteFile("too-large.yaml", largest + "\n");
  EXPECT_FALSE(InitFromFile(accepted));
  EXPECT_EQ(InitFromFile(refused).text(), "config file " + refused + " is larger than 1048576 bytes");
}

TEST(ConfigFileTest, EndlessFileIsRefusedWithoutReadingIt) {
  // /dev/zero has no end. It is refused for not being a regular file, so the size limit is never
  // reached by reading it.
  EXPECT_EQ(InitFromFile("/dev/zero").text(), "read /dev/zero: not a regular file (a character device)");
}

TEST(ConfigTest, SetDefaultIntValueOnlyReplacesZeroOrBelow) {
  int64_t values[] = {0, -1, 1, 42};
  // setDefaultIntValue must replace 0 and -1 with the default 9 and leave the positive 1 and 42 as
  // they are.
  for (int64_t& v : values) setDefaultIntValue(v, 9);
  EXPECT_EQ(values[0], 9);
  EXPECT_EQ(values[1], 9);
  EXPECT_EQ(values[2], 1);
  EXPECT_EQ(values[3], 42);
}

// Unknown keys: each one noted once with its full path and line, never a
// merge key, and nothing under an unknown section.
TEST(ConfigUnknownKeyTest, NotedWithTheirPaths) {
  struct Case {
    std::string yaml;
    std::vector<std::string> noted;  // "path@line"
  } cases[] = {
      {"server:\n  tsl: {cert_file: c}\n  port: 5\n", {"server.tsl@2"}},
      {"mystery:\n  a: {b: 1}\nlog:\n  colour: blue\n", {"mystery@1", "log.colour@4"}},
      {"grpc_healthzcheck:\n  nested: {deep: 1}\n", {"grpc_healthzcheck.nested@2"}},
      // A merge key is no key of its own; what it merges into a mapping is.
      {"base: &b {port: 1, colour: x}\nserver:\n  <<: *b\n", {"base@1", "server.colour@1"}},
      {"server: {colour: 1, <<: {colour: 2}}\n", {"server.colour@1"}},
      {"server: {!!merge <<: {port: 1}}\n", {}},
      {"server: {\"<<\": {port: 5}}\n", {"server.<<@1"}},
      {"server:\n  ? [a]\n  : 1\n", {"server.(a key that is not a text)@2"}},
      {"server: {\"a\\eb\": 1}\n", {"server.a\\x1bb@1"}},
      {"server: {" + std::string(200, 'k') + ": 1}\n", {"server." + std::string(128, 'k') + "...@1"}},
      {"log: {file: x, use_stdout: true, debug: false}\nserver: {ip: a, port: 1, protocol: tcp}\n", {}},
  };
  for (const Case& c : cases) {
    LoadReport report;
    // The report gathers the warnings without failing the load, which must still succeed.
    ASSERT_FALSE(initFromString(c.yaml, &report)) << c.yaml;
    std::vector<std::string> noted;
    for (const Warning& w : report.warnings) {
      EXPECT_EQ(w.message, "configuration key not known, ignored");
      // initFromString reads no file, so the file field of each warning is empty.
      EXPECT_EQ(w.file, "");
      noted.push_back(w.key + "@" + std::to_string(w.line));
    }
    EXPECT_EQ(noted, c.noted) << c.yaml;
    // HasUnknownKeys must be true exactly when at least one key was noted.
    EXPECT_EQ(report.HasUnknownKeys(), !c.noted.empty());
  }
}

// In the daemon's own sections a key it does not know refuses the load.
TEST(ConfigUnknownKeyTest, RefusedInOwnSections) {
  // Unlike other sections, an unknown key in server.tls or metrics fails the whole load and names
  // its path and line.
  struct Case {
    const char* yaml;
    const char* error;
  } cases[] = {
      {"server:\n  tls:\n    cert_file: c\n    key_file: k\n    crt_file: x\n",
       "configuration key not known: server.tls.crt_file (line 5)"},
      {"metrics:\n  adress: 127.0.0.1:9100\n", "configuration key not known: metrics.adress (line 2)"},
      {"metrics: {address: ':0', nested: {deep: 1}}\n", "configuration key not known: metrics.nested (line 1)"},
      {"t: &t {bogus: 1}\nserver:\n  tls: {cert_file: c, key_file: k, <<: *t}\n",
       "configuration key not known: server.tls.bogus (line 1)"},
      {"metrics:\n  address: ':9'\n  tls:\n    cert_file: c\n    key_fle: k\n",
       "configuration key not known: metrics.tls.key_fle (line 5)"},
      // The endpoint speaks TLS on its own address: there is no port of its own.
      {"metrics: {address: ':9', tls: {cert_file: c, key_file: k, port: 7}}\n",
       "configuration key not known: metrics.tls.port (line 1)"},
  };
  for (const Case& c : cases) {
    // Each case starts from a good load, so the port check below shows that the refusal kept it.
    ASSERT_FALSE(initFromString("server:\n  port: 1234\n"));
    EXPECT_EQ(initFromString(c.yaml).text(), c.error) << c.yaml;
    EXPECT_EQ(Config->Server.Port, 1234);
  }
}

// Thousands of unknown keys make a bounded list and a count.
TEST(ConfigUnknownKeyTest, ListIsBounded) {
  std::string yaml = "server:\n";
  // With 150 unknown keys, the first 100, server.k0 to server.k99, are listed, and the other 50
  // are only counted in unlisted_unknown_keys.
  for (int i = 0; i < 150; ++i) yaml += "  k" + std::to_string(i) + ": 1\n";
  LoadReport report;
  ASSERT_FALSE(initFromString(yaml, &report));
  ASSERT_EQ(report.warnings.size(), 100u);
  EXPECT_EQ(report.warnings.back().key, "server.k99");
  EXPECT_EQ(report.unlisted_unknown_keys, 50u);
}

}  // namespace
}  // namespace qnh::config
