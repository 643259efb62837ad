/*
 * Pins down `Error` and `Result`. A default `Error` is success. `Wrap` prefixes context with ": "
 * and keeps the cause's identity, and `Is` matches that identity, not the text. `Join` drops empty
 * errors and joins the rest with a newline or the given separator. The errno constructors name the
 * call and the system's reason. A `Result` holds either a value or an error, and building one from
 * an empty error is a fault rather than a success.
 */
#include "base/error.h"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace qnh {
namespace {

// One fixed identity that every `Is` check compares against.
const Error kSentinel = Error::New("sentinel failure");

TEST(ErrorTest, EmptyValueIsSuccess) {
  Error err;
  EXPECT_FALSE(err);
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(err.text(), "");
  EXPECT_FALSE(err.Is(kSentinel));
}

TEST(ErrorTest, WrapPutsContextBeforeCauseAndKeepsIt) {
  Error wrapped = Error::Wrap("outer", Error::Wrap("inner", kSentinel));
  EXPECT_EQ(wrapped.text(), "outer: inner: sentinel failure");
  EXPECT_TRUE(wrapped.Is(kSentinel));
}

TEST(ErrorTest, IdentityIsNotText) {
  Error lookalike = Error::New("sentinel failure");
  EXPECT_FALSE(lookalike.Is(kSentinel));
  EXPECT_FALSE(Error::Wrap("ctx", lookalike).Is(kSentinel));
  // Copying keeps the identity, unlike building a new error with the same text as above.
  EXPECT_TRUE(Error(kSentinel).Is(kSentinel));  // a copy keeps the identity
}

TEST(ErrorTest, JoinCarriesEveryCauseAndJoinsTexts) {
  Error other = Error::New("second");
  // The empty `Error()` in the middle is skipped: the joined text has no blank line between the
  // two causes.
  Error joined = Error::Join({kSentinel, Error(), other});
  EXPECT_EQ(joined.text(), "sentinel failure\nsecond");
  EXPECT_TRUE(joined.Is(kSentinel));
  EXPECT_TRUE(joined.Is(other));
  EXPECT_TRUE(Error::Wrap("ctx", joined).Is(other));
  EXPECT_EQ(Error::Join({kSentinel, other}, "; ").text(), "sentinel failure; second");
  // Joining only empty errors gives success, not an empty failure.
  EXPECT_FALSE(Error::Join({Error(), Error()}));
}

TEST(ErrorTest, FromErrnoNamesTheCallAndTheSystemsReason) {
  struct Case {
    Error err;
    std::string text;
  };
  // Set here because the first case reads errno as left by the preceding call instead of taking a
  // code.
  errno = EACCES;
  const Case cases[] = {
      {Error::FromErrno("stat /x"), "stat /x: Permission denied"},  // errno as the call left it
      {Error::FromErrno("open /x", ENOENT), "open /x: No such file or directory"},
      {Error::FromNetErrno("connect", ECONNREFUSED), "connect: connection refused"},
      {Error::FromNetErrno("bind", 4242), "bind: unknown error 4242"},
  };
  // The last case shows that a code with no known name is rendered as "unknown error" followed by
  // the number.
  for (const Case& c : cases) EXPECT_EQ(c.err.text(), c.text);
}

TEST(ResultTest, HoldsValueOrError) {
  Result<int> good(7);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good.value(), 7);
  Result<int> bad(kSentinel);
  EXPECT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Is(kSentinel));
}

// A failure without its error would report success with no value behind it.
TEST(ResultDeathTest, EmptyErrorIsAFaultNeverASuccess) {
  // In debug builds the block must die with "empty error". Otherwise it runs, and the `Result`
  // must still be a failure carrying `kErrFailureWithoutError`.
  EXPECT_DEBUG_DEATH(
      {
        Result<int> lost{Error()};
        EXPECT_FALSE(lost.ok());
        EXPECT_TRUE(lost.error().Is(kErrFailureWithoutError));
      },
      "empty error");
}

}  // namespace
}  // namespace qnh
