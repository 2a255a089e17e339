// Replays the fuzzer's seed corpus and every input it once crashed on: each must decode to a
// record or fail with a "yaml: " error text, never crash.
#include <gtest/gtest.h>

#include <string>

#include "../../fuzz/replay.h"
#include "yaml/yaml.h"

namespace yaml {
namespace {

std::string decodeOrFail(std::string_view bytes) {
  std::string type, addr, cert, fqdn, auth;
  bool kcp = false;
  const Field fields[] = {{"type", type}, {"addr", addr}, {"cert", cert},
                          {"fqdn", fqdn}, {"kcp", kcp},   {"auth", auth}};
  const text::Error err = decodeMapping(bytes, fields, "introducer.Introducer");
  if (err && !err.text().starts_with("yaml: ")) return "unexpected error text: " + err.text();
  return "";
}

TEST(FuzzInputs, SeedCorpusDecodesOrFails) { qvfuzz::replayFolder("corpus/yaml", decodeOrFail); }

TEST(FuzzInputs, RegressionsDecodeOrFail) {
  qvfuzz::replayFolder("regressions/yaml", decodeOrFail);
}

}  // namespace
}  // namespace yaml
