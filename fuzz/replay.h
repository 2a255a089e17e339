// For the unit tests that replay fuzz inputs: where the fuzz folder is, and a run of one
// target's body over every file of a folder below it. Include it by its path relative to
// the test ("../../fuzz/replay.h"); QV_FUZZ_DIR, when defined, names the folder instead.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "text/system.h"

namespace qvfuzz {

inline std::filesystem::path fuzzDir() {
#ifdef QV_FUZZ_DIR
  return QV_FUZZ_DIR;
#else
  return std::filesystem::path(__FILE__).parent_path();
#endif
}

// Runs `check` on the bytes of each regular file of fuzzDir()/`sub` (its subfolders are
// left out); `check` returns what is wrong, or nothing. A folder without inputs fails: each
// keeps at least its hand-made ones.
inline void replayFolder(std::string_view sub,
                         const std::function<std::string(std::string_view)>& check) {
  const std::filesystem::path dir = fuzzDir() / sub;
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  bool any = false;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    any = true;
    SCOPED_TRACE(entry.path().string());
    const auto bytes = text::readFile(entry.path().string(), std::size_t{1} << 24);
    ASSERT_TRUE(bytes) << bytes.error().text();
    EXPECT_EQ(check(*bytes), "");
  }
  EXPECT_TRUE(any) << "no inputs in " << dir;
}

}  // namespace qvfuzz
