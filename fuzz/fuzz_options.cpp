// Feeds arbitrary bytes to the connection-string parser as one connection string, and opens
// an in-memory connection with what it read. Besides the checks of options_input.h, the
// parser must not touch the disk: the only file it may
// open is a time zone, read-only, below a zone directory (the _loc check). The file calls of
// the SQL layer are routed through the guards below (the link wraps them, see CMakeLists.txt).
#include <fcntl.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "options_input.h"

namespace {

bool watching = false;  // inside a parse
bool fileCallSeen = false;

[[noreturn]] void touched(const char* call, const char* path, const char* how) {
  std::fprintf(stderr, "fuzz_options: the parser called %s(\"%s\", %s)\n", call,
               path ? path : "(null)", how);
  std::abort();
}

// A read-only open of a time zone file is what the _loc check does; anything else is not.
void checkFopen(const char* call, const char* path, const char* mode) {
  if (!watching) return;
  fileCallSeen = true;
  const std::string_view p = path ? path : "";
  const std::string_view m = mode ? mode : "";
  bool zone = false;
  for (std::string_view dir :
       {"/usr/share/zoneinfo/", "/usr/share/lib/zoneinfo/", "/usr/lib/locale/TZ/"})
    zone = zone || (p.starts_with(dir) && p.size() > dir.size());
  if (!zone || p.find("..") != std::string_view::npos || !m.starts_with('r') ||
      m.find('+') != std::string_view::npos)
    touched(call, path, mode ? mode : "(null)");
}

void checkOpen(const char* call, const char* path) {
  if (watching) touched(call, path, "...");
}

// open's third argument is there only when the flags create a file.
mode_t modeArgument(int flags, va_list& ap) {
  if ((flags & O_CREAT) == 0 && (flags & O_TMPFILE) != O_TMPFILE) return 0;
  return static_cast<mode_t>(va_arg(ap, unsigned));
}

}  // namespace

extern "C" {
std::FILE* __real_fopen(const char* path, const char* mode);
std::FILE* __real_fopen64(const char* path, const char* mode);
int __real_open(const char* path, int flags, ...);
int __real_open64(const char* path, int flags, ...);
int __real_openat(int dir, const char* path, int flags, ...);
int __real_creat(const char* path, mode_t mode);

std::FILE* __wrap_fopen(const char* path, const char* mode) {
  checkFopen("fopen", path, mode);
  return __real_fopen(path, mode);
}
std::FILE* __wrap_fopen64(const char* path, const char* mode) {
  checkFopen("fopen64", path, mode);
  return __real_fopen64(path, mode);
}
int __wrap_open(const char* path, int flags, ...) {
  checkOpen("open", path);
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = modeArgument(flags, ap);
  va_end(ap);
  return __real_open(path, flags, mode);
}
int __wrap_open64(const char* path, int flags, ...) {
  checkOpen("open64", path);
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = modeArgument(flags, ap);
  va_end(ap);
  return __real_open64(path, flags, mode);
}
int __wrap_openat(int dir, const char* path, int flags, ...) {
  checkOpen("openat", path);
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = modeArgument(flags, ap);
  va_end(ap);
  return __real_openat(dir, path, flags, mode);
}
int __wrap_creat(const char* path, mode_t mode) {
  checkOpen("creat", path);
  return __real_creat(path, mode);
}

// The guards must be in place, or the disk check would pass without looking: a _loc that
// names a zone makes the parser open a file.
int LLVMFuzzerInitialize(int*, char***) {
  watching = true;
  (void)sql::parseConnectionString("probe.db?_loc=Etc/UTC");
  watching = false;
  if (!fileCallSeen) {
    std::fprintf(stderr, "fuzz_options: the file call guards are not linked in\n");
    std::abort();
  }
  return 0;
}

int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view dsn(reinterpret_cast<const char*>(data), size);
  watching = true;
  std::string wrong = qvfuzz::checkOptionsParse(dsn);
  watching = false;
  // The connection may open what SQLite needs (its random source); it works in memory.
  if (wrong.empty()) {
    if (const auto cfg = sql::parseConnectionString(dsn))
      wrong = qvfuzz::checkOptionsConnection(*cfg);
  }
  if (!wrong.empty()) {
    std::fprintf(stderr, "fuzz_options: %s\n", wrong.c_str());
    std::abort();
  }
  return 0;
}
}
