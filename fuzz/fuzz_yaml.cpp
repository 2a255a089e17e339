// Feeds arbitrary bytes to the decoder of invite-code parameter files, then makes the record's
// invite code (fuzz/yaml_input.h). Any input must give a record or an error text, never a
// crash, a hang or a leak.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "yaml_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string wrong =
      qvfuzz::checkYamlInput(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!wrong.empty()) {
    std::fprintf(stderr, "fuzz_yaml: %s\n", wrong.c_str());
    std::abort();
  }
  return 0;
}
