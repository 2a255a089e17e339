// What decoding allocates, counted by this test binary's own global operator new: the cost of
// a document must not grow with the number of times it merges one mapping.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "yaml/yaml.h"

namespace {

std::atomic<std::size_t> allocated{0};

}  // namespace

void* operator new(std::size_t size) {
  allocated.fetch_add(size, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace yaml {
namespace {

// Mappings whose merging reports a mismatch (a merge of their own that is no mapping), one
// merged once and the other 100000 times after it: each mismatch is reported once, and each
// mapping's errors are held once, not once per merge (that would be 16 bytes a merge, some
// 3 MB in all).
TEST(MergeCost, AMappingMergedManyTimesHoldsItsErrorsOnce) {
  std::string input = "a: &a {<<: k}\nb: &b {<<: j}\n<<: *a\n";
  for (int i = 0; i < 100000; ++i) input += "<<: *b\n";
  std::string name = "unset";
  bool on = false;
  const Field fields[] = {{"name", name}, {"on", on}};
  const std::size_t before = allocated.load();
  const text::Error err = decodeMapping(input, fields, "pkg.Record");
  const std::size_t cost = allocated.load() - before;
  EXPECT_EQ(err.text(),
            "yaml: unmarshal errors:\n"
            "  line 1: cannot unmarshal !!str `k` into pkg.Record\n"
            "  line 2: cannot unmarshal !!str `j` into pkg.Record");
  EXPECT_LT(cost, std::size_t{64} << 10);
}

}  // namespace
}  // namespace yaml
