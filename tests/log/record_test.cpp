// The exact bytes of records: member order, field kinds, value conversion,
// escaping and context loggers. Records are written at a fixed time in UTC
// so that whole lines can be compared.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <ctime>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "log/logger.h"
#include "log/testing.h"

namespace qnh::log {
namespace {

using std::chrono::system_clock;
using namespace std::chrono_literals;

// 2024-03-01T12:30:45.123456789Z
const system_clock::time_point kRecordTime =
    std::chrono::sys_days(std::chrono::year(2024) / 3 / 1) + 12h + 30min + 45s + 123456789ns;

// Gives the tests a value with a String method. Stringer and Any are expected to render it through
// that method, so its text, "endpoint " plus the address, appears in records.
struct Endpoint {
  std::string address;
  std::string String() const { return "endpoint " + address; }
};

// Sets TZ and calls tzset so the C library re-reads the zone. Callers must do this before creating
// a logger whose timestamps should follow the new zone.
void SetZone(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

class RecordTest : public ::testing::Test {
 protected:
  // Each test starts in UTC, so the expected "Z" timestamps hold even after a test has switched
  // TZ.
  void SetUp() override { SetZone("UTC"); }

  // The members that follow `"msg":"m"` in each record, without the closing brace.
  std::vector<std::string> CallMembers() const {
    std::vector<std::string> members;
    for (const std::string& line : captured_.Lines()) {
      // Nine characters long; the slice starts right after it.
      const std::string head = R"("msg":"m")";
      const size_t at = line.find(head);
      // Both checks are non-fatal, so each bad line is reported with its own text.
      EXPECT_NE(at, std::string::npos) << line;
      EXPECT_EQ(line.back(), '}') << line;
      // Drops the head and the final brace. For `{...,"msg":"m","k":"v"}` it yields `,"k":"v"`,
      // and for a record ending `"msg":"m"}` it yields an empty string.
      members.push_back(line.substr(at + head.size(), line.size() - at - head.size() - 1));
    }
    return members;
  }

  // The minimum level is debug, so all four levels are kept. The clock returns the fixed time on
  // every call. Sampling is off, so the table tests that log "m" dozens of times keep every
  // record.
  testing::CapturedLog captured_{Level::kDebug, {.clock = [] { return kRecordTime; }, .sampling = false}};
  // Binds to the capture's logger, so it must be declared after `captured_`, since members are
  // initialised in declaration order.
  const Logger& logger_ = captured_.logger();
};

TEST_F(RecordTest, MembersComeInTheirOrderOnOneLine) {
  const Logger request = logger_.WithTaskID("t-1");
  // Taken one line ahead, so the expected caller member names the line of the Warn call below.
  const int line = __LINE__ + 1;
  request.Warn("containerd healthcheck failed", NamedError(qnh::Error::New("dial: refused")));
  ASSERT_EQ(captured_.Lines().size(), 1u);
  // The timestamp keeps milliseconds only: 123456789 ns becomes ".123". Context members (task_id)
  // come before call fields (error).
  EXPECT_EQ(captured_.Lines()[0],
            R"({"level":"warn","ts":"2024-03-01T12:30:45.123Z","caller":"log/record_test.cpp:)" +
                std::to_string(line) +
                R"(","msg":"containerd healthcheck failed","task_id":"t-1","error":"dial: refused"})");
}

TEST_F(RecordTest, EmptyMessageHasOnlyTheFourMembers) {
  const int line = __LINE__ + 1;
  // Even an empty message keeps its "msg" member.
  logger_.Info("");
  ASSERT_EQ(captured_.Lines().size(), 1u);
  EXPECT_EQ(captured_.Lines()[0], R"({"level":"info","ts":"2024-03-01T12:30:45.123Z","caller":"log/record_test.cpp:)" +
                                      std::to_string(line) + R"(","msg":""})");
}

TEST_F(RecordTest, LevelsAndMinimumLevel) {
  // Uses default options; only the level prefix is checked, so the clock and sampling don't matter
  // here.
  testing::CapturedLog info_and_above(Level::kInfo);
  info_and_above.logger().Debug("m");
  info_and_above.logger().Info("m");
  info_and_above.logger().Warn("m");
  info_and_above.logger().Error("m");
  const auto lines = info_and_above.Lines();
  // The Debug call falls below the info minimum, so three of the four calls leave lines.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with(R"({"level":"info",)"));
  EXPECT_TRUE(lines[1].starts_with(R"({"level":"warn",)"));
  EXPECT_TRUE(lines[2].starts_with(R"({"level":"error",)"));

  logger_.Debug("m");
  EXPECT_TRUE(captured_.Lines().at(0).starts_with(R"({"level":"debug",)"));
}

// Only shows that writing and deriving from a default-constructed logger neither fails nor reaches
// this fixture's capture.
TEST_F(RecordTest, DefaultLoggerWritesNothingAndDerivesSafely) {
  const Logger nowhere;
  nowhere.Info("m", String("k", "v"));
  nowhere.WithTaskID("t").With("k", 1).Error("m");
  EXPECT_TRUE(captured_.Lines().empty());
}

struct FieldCase {
  const char* name;
  Field field;
  // Includes the leading comma. An empty string means the field adds no member at all.
  std::string json;  // the member as the record shows it
};

TEST_F(RecordTest, FieldKindsHaveTheirJsonForms) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Chosen so the expected Base64 contains '+' and '/', the standard alphabet rather than the
  // URL-safe one.
  const uint8_t bytes[] = {0xfb, 0xff, 0x00};
  const std::vector<FieldCase> cases = {
      {"string", String("k", "v"), R"(,"k":"v")"},
      {"negative int", Int("k", -42), R"(,"k":-42)"},
      {"int64 min", Int64("k", std::numeric_limits<int64_t>::min()), R"(,"k":-9223372036854775808)"},
      {"int8", Int8("k", -128), R"(,"k":-128)"},
      {"uint64 max", Uint64("k", std::numeric_limits<uint64_t>::max()), R"(,"k":18446744073709551615)"},
      {"uint8", Uint8("k", 255), R"(,"k":255)"},
      {"float64 shortest", Float64("k", 0.1), R"(,"k":0.1)"},
      {"float64 integral", Float64("k", 3), R"(,"k":3)"},
      {"float64 no exponent, large", Float64("k", 1e21), R"(,"k":1000000000000000000000)"},
      {"float64 no exponent, small", Float64("k", 1.5e-7), R"(,"k":0.00000015)"},
      {"float64 negative", Float64("k", -2.5), R"(,"k":-2.5)"},
      {"float64 NaN", Float64("k", nan), R"(,"k":"NaN")"},
      {"float64 +Inf", Float64("k", inf), R"(,"k":"+Inf")"},
      {"float64 -Inf", Float64("k", -inf), R"(,"k":"-Inf")"},
      {"float32 shortest at its width", Float32("k", 0.1f), R"(,"k":0.1)"},
      {"float32 NaN", Float32("k", std::numeric_limits<float>::quiet_NaN()), R"(,"k":"NaN")"},
      {"bool", Bool("k", false), R"(,"k":false)"},
      {"binary, padded", Binary("k", "hello"), R"(,"k":"aGVsbG8=")"},
      {"binary, two pads", Binary("k", "a"), R"(,"k":"YQ==")"},
      {"binary, all bits", Binary("k", std::span<const uint8_t>(bytes)), R"(,"k":"+/8A")"},
      {"binary, empty", Binary("k", ""), R"(,"k":"")"},
      {"time, positive offset", Time("k", kRecordTime, 5h + 30min), R"(,"k":"2024-03-01T18:00:45.123+0530")"},
      {"time, negative offset", Time("k", kRecordTime, -7h), R"(,"k":"2024-03-01T05:30:45.123-0700")"},
      {"time, UTC", Time("k", kRecordTime, 0s), R"(,"k":"2024-03-01T12:30:45.123Z")"},
      {"time, local zone", Time("k", kRecordTime), R"(,"k":"2024-03-01T12:30:45.123Z")"},
      {"time, before 1970", Time("k", system_clock::time_point(-1ms), 0s), R"(,"k":"1969-12-31T23:59:59.999Z")"},
      {"stringer", Stringer("k", Endpoint{"10.0.0.1"}), R"(,"k":"endpoint 10.0.0.1")"},
      {"stringer, null pointer", Stringer("k", static_cast<const Endpoint*>(nullptr)), R"(,"k":"<nil>")"},
      {"stringer, shared pointer", Stringer("k", std::make_shared<Endpoint>(Endpoint{"a"})), R"(,"k":"endpoint a")"},
      {"any, absent", Any("k", nullptr), R"(,"k":null)"},
      {"any, stringer", Any("k", Endpoint{"b"}), R"(,"k":"endpoint b")"},
      {"any, list", Any("k", std::vector<int>{1, -2}), R"(,"k":[1,-2])"},
      {"any, map", Any("k", std::map<std::string, std::vector<bool>>{{"a", {true}}, {"b", {}}}),
       R"(,"k":{"a":[true],"b":[]})"},
      {"any, optional", Any("k", std::vector<std::optional<double>>{0.5, std::nullopt}), R"(,"k":[0.5,null])"},
      {"any, NaN inside", Any("k", std::vector<double>{1, nan}), R"(,"kError":"json: unsupported value: NaN")"},
      {"any, infinity inside", Any("k", std::map<int, double>{{1, -inf}}), R"(,"kError":"json: unsupported value: -Inf")"},
      {"named error", NamedError(qnh::Error::Wrap("ctx", qnh::Error::New("cause"))), R"(,"error":"ctx: cause")"},
      {"named error, empty", NamedError(qnh::Error()), ""},
      {"escaped key", String("a\"b", "v"), R"(,"a\"b":"v")"},
  };
  // Every case writes one record with the message "m", so member i belongs to case i. Notable
  // expectations: non-finite floats become quoted strings, while in Any they replace the member
  // with key plus "Error". A +5:30 offset moves 12:30:45 to 18:00:45 with suffix "+0530". A zero
  // offset prints "Z". -1 ms rounds down to 23:59:59.999 of the previous day. An empty NamedError
  // adds nothing.
  for (const FieldCase& c : cases) logger_.Info("m", c.field);
  const auto members = CallMembers();
  ASSERT_EQ(members.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(members[i], cases[i].json) << cases[i].name;
}

TEST_F(RecordTest, DurationsInTheirTextForm) {
  // Hours are never folded into days (72h3m0.5s), and zero trailing units are kept once minutes
  // appear (2m0s). The last case is the most negative count, whose magnitude no positive int64 can
  // hold.
  const std::vector<std::pair<std::chrono::nanoseconds, std::string>> cases = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5µs"},
      {1us, "1µs"},
      {250ms, "250ms"},
      {1234567ns, "1.234567ms"},
      {1500ms, "1.5s"},
      {2min, "2m0s"},
      {1h, "1h0m0s"},
      {72h + 3min + 500ms, "72h3m0.5s"},
      {-1s, "-1s"},
      {-1500ns, "-1.5µs"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& [value, text] : cases) logger_.Info("m", Duration("d", value));
  const auto members = CallMembers();
  ASSERT_EQ(members.size(), cases.size());
  // The text is always quoted.
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(members[i], R"(,"d":")" + cases[i].second + "\"");
}

TEST_F(RecordTest, TextRulesForMessagesKeysAndValues) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"line\nquote\"\xff", R"(line\nquote\"\ufffd)"},
      {"tab\tcr\rbackslash\\", R"(tab\tcr\rbackslash\\)"},
      {std::string("nul\0one\x01us\x1f", 11), R"(nul\u0000one\u0001us\u001f)"},
      {"kept: / < > & \x7f", "kept: / < > & \x7f"},
      {"utf-8: \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbd", "utf-8: \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbd"},
      {"overlong \xc0\x80", R"(overlong \ufffd\ufffd)"},
      {"surrogate \xed\xa0\x80", R"(surrogate \ufffd\ufffd\ufffd)"},
      {"above U+10FFFF \xf4\x90\x80\x80", R"(above U+10FFFF \ufffd\ufffd\ufffd\ufffd)"},
      {"cut short \xe2\x82", R"(cut short \ufffd\ufffd)"},
      {"lone continuation \x80 then text", R"(lone continuation \ufffd then text)"},
      // Specials inside and across the eight-byte words that the scanner skips.
      {"abcdefgh\"ijklmnop\\qrstuvwx\x01yz012345\xc3\xa9Z\x7f\x1f", R"(abcdefgh\"ijklmnop\\qrstuvwx\u0001yz012345)"
                                                                 "\xc3\xa9Z\x7f\\u001f"},
  };
  // Each raw text is logged twice, first as the message and then as both key and value of a field,
  // so it checks that all three follow the same escaping.
  for (const auto& [raw, escaped] : cases) {
    logger_.Info(raw);
    logger_.Info("m", String(raw, raw));
  }
  const auto lines = captured_.Lines();
  ASSERT_EQ(lines.size(), 2 * cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string& escaped = cases[i].second;
    // Record 2i holds the message form, and record 2i+1 the key and value form.
    EXPECT_TRUE(lines[2 * i].ends_with(R"("msg":")" + escaped + "\"}")) << lines[2 * i];
    EXPECT_TRUE(lines[2 * i + 1].ends_with("\"" + escaped + "\":\"" + escaped + "\"}")) << lines[2 * i + 1];
  }
}

TEST_F(RecordTest, RecordsLongerThanTheStackBuffer) {
  // Together with the doubled 3,000-byte value, the record runs past 7,500 bytes. The escapes at
  // the very end check that escaping still works past the first few thousand bytes.
  const std::string context(1500, 'c');
  const std::string value = std::string(3000, 'v') + "\n\xff";
  // The same value goes in once as a loose key/value pair and once as a String field; both must
  // match.
  logger_.WithTaskID(context).Info("m", "pair", value, String("k", value));
  const std::string escaped = std::string(3000, 'v') + R"(\n\ufffd)";
  EXPECT_EQ(CallMembers().at(0), R"(,"task_id":")" + context + R"(","pair":")" + escaped + R"(","k":")" + escaped + "\"");
}

TEST_F(RecordTest, TimestampFollowsTheLocalZone) {
  struct ZoneCase {
    const char* tz;
    system_clock::time_point at;
    const char* ts;
  };
  // Distinct seconds: each thread keeps its current second formatted.
  const std::vector<ZoneCase> cases = {
      {"UTC", kRecordTime + 1s + 876ms, "2024-03-01T12:30:46.999Z"},
      {"IST-5:30", kRecordTime + 2s, "2024-03-01T18:00:47.123+0530"},
      {"PST8", kRecordTime + 3s, "2024-03-01T04:30:48.123-0800"},
      {"UTC", system_clock::time_point(-1ns), "1969-12-31T23:59:59.999Z"},
  };
  for (const ZoneCase& c : cases) {
    SetZone(c.tz);
    // The clock captures the loop's case by reference. This holds because the capture is destroyed
    // at the end of each iteration.
    testing::CapturedLog zoned(Level::kDebug, {.clock = [&] { return c.at; }, .sampling = false});
    zoned.logger().Info("m");
    // Only the timestamp is matched; the rest of the line is not checked.
    EXPECT_NE(zoned.Lines().at(0).find(std::string(R"("ts":")") + c.ts + "\""), std::string::npos)
        << c.tz << ": " << zoned.Lines().at(0);
  }
}

struct ConversionCase {
  const char* name;
  // Each case makes exactly one logging call, so records and cases stay aligned.
  std::function<void(const Logger&)> write;
  std::string members;
};

TEST_F(RecordTest, LooselyTypedValuesByPosition) {
  const qnh::Error boom = qnh::Error::New("boom");
  // In these cases, loose arguments after a Field or a field list add nothing. A lone or empty key
  // drops its pair. A non-text key is printed as text, with "<nil>" for null. An error used as a
  // value takes the key "error", but an empty one becomes null. Two errors give two "error"
  // members.
  const std::vector<ConversionCase> cases = {
      {"key and text", [](const Logger& l) { l.Info("m", "k", "v"); }, R"(,"k":"v")"},
      {"two pairs", [](const Logger& l) { l.Info("m", "a", 1, "b", true); }, R"(,"a":1,"b":true)"},
      {"field splits the pair",
       [](const Logger& l) { l.Info("m", String("f", "x"), "k", "v"); }, R"(,"f":"x")"},
      {"field between key and value",
       [](const Logger& l) { l.Info("m", "k", String("f", "x"), "v"); }, R"(,"f":"x")"},
      {"key and error", [&](const Logger& l) { l.Info("m", "k", boom); }, R"(,"error":"boom")"},
      {"lone key", [](const Logger& l) { l.Info("m", "k"); }, ""},
      {"integer key", [](const Logger& l) { l.Info("m", 7, "x"); }, R"(,"7":"x")"},
      {"absent key", [](const Logger& l) { l.Info("m", nullptr, "x"); }, R"(,"<nil>":"x")"},
      {"absent value", [](const Logger& l) { l.Info("m", "k", nullptr); }, R"(,"k":null)"},
      {"empty key", [](const Logger& l) { l.Info("m", "", 1); }, ""},
      {"empty error alone", [](const Logger& l) { l.Info("m", qnh::Error()); }, ""},
      {"empty error as value", [](const Logger& l) { l.Info("m", "k", qnh::Error()); }, R"(,"k":null)"},
      {"empty error as key", [](const Logger& l) { l.Info("m", qnh::Error(), 1); }, R"(,"<nil>":1)"},
      {"two errors", [&](const Logger& l) { l.Info("m", boom, qnh::Error::New("second")); },
       R"(,"error":"boom","error":"second")"},
      {"list of fields", [](const Logger& l) { l.Info("m", std::vector<Field>{Int("a", 1), Bool("b", true)}, 2, 3); },
       R"(,"a":1,"b":true)"},
      {"flag and float keys", [](const Logger& l) { l.Info("m", true, 1, 1.5, 2); }, R"(,"true":1,"1.5":2)"},
      {"typed values",
       [](const Logger& l) {
         // A float keeps its shortest form at float width (0.1), a duration takes its text form,
         // and bytes are written as Base64.
         l.Info("m", "u", 5u, "f", 0.1f, "d", 1500ms, "b", std::vector<uint8_t>{'h', 'i'}, "s", std::string("x"));
       },
       R"(,"u":5,"f":0.1,"d":"1.5s","b":"aGk=","s":"x")"},
      {"time value", [](const Logger& l) { l.Info("m", "t", kRecordTime); }, R"(,"t":"2024-03-01T12:30:45.123Z")"},
      {"anything else", [](const Logger& l) { l.Info("m", "v", std::vector<std::string>{"a"}, "e", Endpoint{"c"}); },
       R"(,"v":["a"],"e":"endpoint c")"},
      {"unencodable value", [](const Logger& l) { l.Info("m", "v", std::vector<float>{INFINITY}); },
       R"(,"vError":"json: unsupported value: +Inf")"},
      {"null text pointer", [](const Logger& l) { l.Info("m", "k", static_cast<const char*>(nullptr)); }, R"(,"k":null)"},
  };
  // A call whose arguments are all dropped still writes a record, which then has no members after
  // the message.
  for (const ConversionCase& c : cases) c.write(logger_);
  const auto members = CallMembers();
  ASSERT_EQ(members.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(members[i], cases[i].members) << cases[i].name;
}

TEST_F(RecordTest, ContextLoggers) {
  // A second task ID is appended, not substituted: both members appear, in order.
  const Logger twice = logger_.WithTaskID("a").WithTaskID("b");
  twice.Info("m", Int("n", 1));
  // An empty ID still adds its member.
  logger_.WithTaskID("").Info("m");
  logger_.Info("m");  // the parent never carries its children's fields
  // The context's pair and error come first, and the call's duplicate "k" follows; duplicate keys
  // are never merged.
  logger_.With("k", "v", NamedError(qnh::Error::New("e"))).Info("m", "k", "w");
  const auto members = CallMembers();
  ASSERT_EQ(members.size(), 4u);
  EXPECT_EQ(members[0], R"(,"task_id":"a","task_id":"b","n":1)");
  EXPECT_EQ(members[1], R"(,"task_id":"")");
  EXPECT_EQ(members[2], "");
  EXPECT_EQ(members[3], R"(,"k":"v","error":"e","k":"w")");
}

TEST_F(RecordTest, ContextValueIsFixedWhenWithIsCalled) {
  Endpoint endpoint{"before"};
  const Logger derived = logger_.With("e", endpoint);
  // The record must still show the address as it was when With ran.
  endpoint.address = "after";
  derived.Info("m");
  EXPECT_EQ(CallMembers().at(0), R"(,"e":"endpoint before")");
}

TEST_F(RecordTest, EachContextMethodHasItsKey) {
  using Method = Logger (Logger::*)(std::string_view) const;
  const std::vector<std::pair<Method, const char*>> cases = {
      {&Logger::WithTaskID, "task_id"},         {&Logger::WithClusterID, "cluster_id"},
      {&Logger::WithRequestID, "request_id"},   {&Logger::WithProjectID, "project_id"},
      {&Logger::WithNodegroupID, "nodegroup_id"}, {&Logger::WithNodeID, "quors_node_id"},
      {&Logger::WithDomainID, "domain_id"},     {&Logger::WithSubject, "nats_subject"},
      {&Logger::WithRegistryID, "registry_id"}, {&Logger::WithServerID, "server_id"},
      {&Logger::WithNodeHostname, "node_hostname"}, {&Logger::WithAddonID, "addon_id"},
      {&Logger::WithAddonType, "addon_type"},   {&Logger::WithAddonVersion, "addon_version"},
      {&Logger::WithNamespace, "namespace"},
  };
  const Logger& root = logger_;
  // The value contains a quote, so every key is also checked to escape its value.
  for (const auto& [method, key] : cases) (root.*method)("x\"y").Info("m");
  const auto members = CallMembers();
  ASSERT_EQ(members.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(members[i], std::string(",\"") + cases[i].second + R"(":"x\"y")");
  }
}

TEST_F(RecordTest, DroppedValuesAddNoContext) {
  // The lone key is dropped while its field stays. The empty With adds nothing.
  const Logger same = logger_.With("lone key", String("f", "x")).With();
  same.Info("m");
  EXPECT_EQ(CallMembers().at(0), R"(,"f":"x")");
  // An empty error leaves the context empty, so the second record has no members after the
  // message.
  logger_.With(qnh::Error()).Info("m");
  EXPECT_EQ(CallMembers().at(1), "");
}

}  // namespace
}  // namespace qnh::log
