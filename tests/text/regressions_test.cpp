// Replays the texts of the text fuzzer through its checks (see fuzz/text_input.h): its seed
// corpus and every input it once failed on, which start with hand-made hostile ones
// (invalid and overlong UTF-8, surrogates, control bytes, Unicode white space, formats).
// The JSON string form is valid UTF-8 without raw control bytes and reads back as the text,
// the quoted form reads back as the text, widths count characters, and trimSpace returns a
// part of its text.
#include <gtest/gtest.h>

#include "../../fuzz/replay.h"
#include "../../fuzz/text_input.h"

namespace text {
namespace {

TEST(TextFuzzInputs, SeedCorpusKeepsTheProperties) {
  qvfuzz::replayFolder("corpus/text", qvfuzz::checkTextInput);
}

TEST(TextFuzzInputs, RegressionsKeepTheProperties) {
  qvfuzz::replayFolder("regressions/text", qvfuzz::checkTextInput);
}

}  // namespace
}  // namespace text
