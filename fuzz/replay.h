// For the test that replays fuzz inputs: where the fuzz folder is, and which inputs a folder
// below it holds. QV_FUZZ_DIR, when defined, names the fuzz folder; otherwise it is the
// folder of this header.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

namespace qvfuzz {

inline std::filesystem::path fuzzDir() {
#ifdef QV_FUZZ_DIR
  return QV_FUZZ_DIR;
#else
  return std::filesystem::path(__FILE__).parent_path();
#endif
}

// The regular files at the top of fuzzDir()/`sub`, sorted by name; subfolders (such as
// `open/`, inputs of faults not fixed yet) are left out. Empty when the folder is missing,
// unreadable or holds no file.
inline std::vector<std::filesystem::path> inputFiles(std::string_view sub) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(fuzzDir() / sub, ec), end; !ec && it != end;
       it.increment(ec))
    if (it->is_regular_file(ec)) files.push_back(it->path());
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace qvfuzz
