// Feeds arbitrary bytes as one text to the JSON line escaping, the quoting, the formatter and
// the UTF-8 helpers; see text_input.h for the checks.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "text_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string wrong =
      qvfuzz::checkTextInput(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!wrong.empty()) {
    std::fprintf(stderr, "fuzz_text: %s\n", wrong.c_str());
    std::abort();
  }
  return 0;
}
