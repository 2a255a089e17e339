/*
 * Runs a table of tokens through `Validate()` and compares the resulting error text, where an
 * empty text stands for a token that passes.
 */
#include "cmd/utils.h"

#include <gtest/gtest.h>

#include <string>

namespace cmd {
namespace {

TEST(InviteTokenValidate, StopsAtTheFirstBrokenRule) {
  struct Case {
    InviteToken token;
    std::string want;
  };
  // Of the two bad buckets in the fourth row the first, "a b", is the one reported; a tab does not
  // count as a space.
  const Case cases[] = {
      {{"", {}}, "Invite Token is empty"},
      {{"a b", {}}, "Invite Token contains space"},
      {{"k", {}}, "The Invite Token does not have bucket assigned"},
      {{"k", {"x", "a b", "c d"}}, "Invite Bucket should not contain spaces (\"a b\")"},
      {{"k", {" lead"}}, "Invite Bucket should not contain spaces (\" lead\")"},
      {{"k\t", {"a\tb"}}, ""},
      {{"k", {""}}, ""},
      {{"k", {"eu", "us"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token.Key);
    EXPECT_EQ(c.token.Validate().text(), c.want);
    EXPECT_EQ(bool(c.token.Validate()), !c.want.empty());
  }
}

}  // namespace
}  // namespace cmd
