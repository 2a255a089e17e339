// Replays every fuzz input kept in the source tree through its target's checks: the seed
// corpus (fuzz/corpus/<target>/) and every input a target once failed on
// (fuzz/regressions/<target>/), which start with hand-made hostile ones. Each file is a case
// of its own, named after its folder and file. A folder that is missing or holds no input
// fails: each keeps at least its hand-made inputs.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "../../fuzz/cli_input.h"
#include "../../fuzz/options_input.h"
#include "../../fuzz/replay.h"
#include "../../fuzz/text_input.h"
#include "../../fuzz/yaml_input.h"
#include "os/os.h"

namespace {

struct Target {
  std::string_view name;                   // the folder name below corpus/ and regressions/
  std::string (*check)(std::string_view);  // what is wrong with the outcome, or nothing
};

// cli: no crash, each run ends with status 0 or 1 (fuzz/cli_input.h). options: parses with
// the properties of a good configuration or fails with an error text (fuzz/options_input.h).
// text: the JSON string and quoted forms read back as the text, widths count characters,
// trimSpace returns a part of its text (fuzz/text_input.h). yaml: a parameter file decodes
// to a record whose invite code reads back, or fails with a "yaml: " text (fuzz/yaml_input.h).
constexpr Target kTargets[] = {
    {"cli", qvfuzz::checkCliInput},
    {"options", qvfuzz::checkOptionsInput},
    {"text", qvfuzz::checkTextInput},
    {"yaml", qvfuzz::checkYamlInput},
};

struct Input {
  const Target* target;
  std::string folder;          // "corpus/cli", "regressions/yaml", ...
  std::filesystem::path file;  // empty: the folder holds no input
};

void PrintTo(const Input& in, std::ostream* os) {
  *os << in.folder << "/" << (in.file.empty() ? "(no inputs)" : in.file.filename().string());
}

std::vector<Input> allInputs() {
  std::vector<Input> inputs;
  for (const Target& t : kTargets) {
    for (std::string_view kind : {"corpus", "regressions"}) {
      const std::string folder = std::string(kind) + "/" + std::string(t.name);
      const auto files = qvfuzz::inputFiles(folder);
      if (files.empty()) inputs.push_back({&t, folder, {}});
      for (const auto& f : files) inputs.push_back({&t, folder, f});
    }
  }
  return inputs;
}

// "regressions/yaml" and "alias-bomb.yaml" give "regressions_yaml_alias_bomb_yaml".
std::string caseName(const testing::TestParamInfo<Input>& info) {
  std::string name = info.param.folder + "_" +
                     (info.param.file.empty() ? "NoInputs" : info.param.file.filename().string());
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

class FuzzInput : public testing::TestWithParam<Input> {};

TEST_P(FuzzInput, KeepsItsTargetsProperties) {
  const Input& in = GetParam();
  const std::filesystem::path dir = qvfuzz::fuzzDir() / in.folder;
  ASSERT_FALSE(in.file.empty()) << "no inputs in " << dir;
  SCOPED_TRACE(in.file.string());
  const auto bytes = os::readFile(in.file.string(), std::size_t{1} << 24);
  ASSERT_TRUE(bytes) << bytes.error().text();
  EXPECT_EQ(in.target->check(*bytes), "");
}

INSTANTIATE_TEST_SUITE_P(Replay, FuzzInput, testing::ValuesIn(allInputs()), caseName);

}  // namespace
