// Replays the command lines of the command-line fuzzer through its own tree and checks (see
// fuzz/cli_input.h): its seed corpus and every input it once failed on, which start with
// hand-made hostile ones (very long words, shorthand groups, "--=", huge integers, invalid
// UTF-8, completion requests). None may crash, and each run ends with status 0 or 1.
#include <gtest/gtest.h>

#include "../../fuzz/cli_input.h"
#include "../../fuzz/replay.h"

namespace cli {
namespace {

TEST(CliFuzzInputs, SeedCorpusRuns) { qvfuzz::replayFolder("corpus/cli", qvfuzz::checkCliInput); }

TEST(CliFuzzInputs, RegressionsRun) {
  qvfuzz::replayFolder("regressions/cli", qvfuzz::checkCliInput);
}

}  // namespace
}  // namespace cli
