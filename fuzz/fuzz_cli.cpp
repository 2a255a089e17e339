// Feeds arbitrary bytes to the command-line layer as one command line (words separated by
// NUL or line feeds); see cli_input.h for the tree and the checks.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "cli_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string wrong =
      qvfuzz::checkCliInput(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!wrong.empty()) {
    std::fprintf(stderr, "fuzz_cli: %s\n", wrong.c_str());
    std::abort();
  }
  return 0;
}
