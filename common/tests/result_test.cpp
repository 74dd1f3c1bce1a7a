/*
 * Checks that a Result reports correctly whether it holds a value or an error, also when both
 * types are the same or the value is void.
 */
#include "common/result.hpp"

#include <string>

#include <gtest/gtest.h>

namespace common {
namespace {

struct Error {
  std::string text;
};

TEST(Result, ValueAndError) {
  Result<int, Error> value = 3;
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 3);

  Result<int, Error> failed = Error{"gone"};
  // ASSERT leaves the test on failure, so error() below is not reached on a Result holding a
  // value.
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text, "gone");
}

// When both sides are strings, only an explicit unexpected() makes a failure.
TEST(Result, SameTypesNeedUnexpected) {
  Result<std::string, std::string> value = std::string("v");
  EXPECT_TRUE(value.ok());
  Result<std::string, std::string> failed = unexpected(std::string("e"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "e");
}

TEST(Result, Void) {
  Result<void, Error> done;
  EXPECT_TRUE(done.ok());
  Result<void, Error> failed = Error{"x"};
  ASSERT_FALSE(failed);
  EXPECT_EQ(std::move(failed).error().text, "x");
}

}  // namespace
}  // namespace common
