/*
 * Checks that an error keeps its state apart from its text, and that wrap and the %w verb of
 * errorf both carry the cause's text into the new error.
 */
#include "text/error.h"

#include <gtest/gtest.h>

#include "text/format.h"

namespace text {
namespace {

TEST(Error, EmptyMeansNoFailure) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_EQ(e.text(), "");
}

// Truth alone tells failure from success; a caller testing for an empty text would miss this one.
TEST(Error, AFailureWithAnEmptyTextIsStillAFailure) { EXPECT_TRUE(Error("")); }

TEST(Error, WrapReadsContextColonCause) {
  const Error cause("database is locked");
  const Error e = Error::wrap("Could not begin database transaction", cause);
  EXPECT_EQ(e.text(), "Could not begin database transaction: database is locked");
}

TEST(Error, ErrorfWritesTheWrappedErrorsText) {
  const Error cause("no such vfs: x");
  const Error e = errorf("Error creating tokens table: %w", cause);
  EXPECT_TRUE(e);
  EXPECT_EQ(e.text(), "Error creating tokens table: no such vfs: x");
}

}  // namespace
}  // namespace text
