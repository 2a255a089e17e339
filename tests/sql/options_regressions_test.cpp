// Replays the connection strings of the options fuzzer through its own checks (see
// fuzz/options_input.h): its seed corpus and every input it once failed on, which start with
// hand-made hostile ones (bad escapes, separators, huge numbers, long and binary texts).
// Each must parse with the properties of a good configuration or fail with an error text.
#include <gtest/gtest.h>

#include "../../fuzz/options_input.h"
#include "../../fuzz/replay.h"

namespace sql {
namespace {

TEST(OptionsFuzzInputs, SeedCorpusParsesOrFails) {
  qvfuzz::replayFolder("corpus/options", qvfuzz::checkOptionsInput);
}

TEST(OptionsFuzzInputs, RegressionsParseOrFail) {
  qvfuzz::replayFolder("regressions/options", qvfuzz::checkOptionsInput);
}

}  // namespace
}  // namespace sql
