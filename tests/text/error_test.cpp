#include "text/error.h"

#include <gtest/gtest.h>

#include "text/format.h"

namespace text {
namespace {

TEST(Error, EmptyMeansNoFailure) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.text(), "");
  EXPECT_FALSE(e.cause());
}

TEST(Error, AFailureWithAnEmptyTextIsStillAFailure) { EXPECT_TRUE(Error("")); }

TEST(Error, WrapReadsContextColonCause) {
  const Error cause("database is locked");
  const Error e = Error::wrap("Could not begin database transaction", cause);
  EXPECT_EQ(e.text(), "Could not begin database transaction: database is locked");
  EXPECT_EQ(e.cause().text(), "database is locked");
}

TEST(Error, ErrorfKeepsTheWrappedCause) {
  const Error cause("no such vfs: x");
  const Error e = errorf("Error creating tokens table: %w", cause);
  EXPECT_EQ(e.text(), "Error creating tokens table: no such vfs: x");
  EXPECT_EQ(e.cause().text(), "no such vfs: x");
  EXPECT_FALSE(errorf("plain %s", cause).cause());
}

}  // namespace
}  // namespace text
