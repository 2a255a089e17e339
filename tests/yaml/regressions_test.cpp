// Replays the fuzzer's seed corpus and every input it once crashed on: each must decode to a
// record or fail with an error text, never crash.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "text/system.h"
#include "yaml/yaml.h"

namespace yaml {
namespace {

void replay(const std::filesystem::path& dir) {
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  bool any = false;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    any = true;
    SCOPED_TRACE(entry.path().string());
    const auto bytes = text::readFile(entry.path().string());
    ASSERT_TRUE(bytes) << bytes.error().text();
    std::string type, addr, cert, fqdn, auth;
    bool kcp = false;
    const Field fields[] = {{"type", type}, {"addr", addr}, {"cert", cert},
                            {"fqdn", fqdn}, {"kcp", kcp},   {"auth", auth}};
    const text::Error err = decodeMapping(*bytes, fields, "introducer.Introducer");
    if (err) {
      EXPECT_TRUE(err.text().starts_with("yaml: ")) << err.text();
    }
  }
  if (!any) GTEST_SKIP() << "no inputs kept in " << dir;
}

TEST(FuzzInputs, SeedCorpusDecodesOrFails) { replay(QV_FUZZ_DIR "/corpus/yaml"); }

TEST(FuzzInputs, RegressionsDecodeOrFail) { replay(QV_FUZZ_DIR "/regressions/yaml"); }

}  // namespace
}  // namespace yaml
