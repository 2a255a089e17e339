// Skipping a test for want of a tool or a privilege: allowed on a developer's machine, a
// failure in CI (CI=true), where everything a test needs must be installed and granted.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

inline bool inCi() {
  const char* ci = std::getenv("CI");
  return ci && std::string_view(ci) == "true";
}

#define QV_SKIP_UNLESS_CI(reason) \
  do {                            \
    if (inCi()) FAIL() << reason; \
    GTEST_SKIP() << reason;       \
  } while (0)
