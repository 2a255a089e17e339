/*
 * Checks the lazy splitter both by collecting its pieces in a loop and by stepping an iterator by
 * hand. The pieces are views, so the tests compare addresses as well as contents.
 */
#include "text/split.h"

#include <gtest/gtest.h>

#include <iterator>
#include <ranges>
#include <string>
#include <vector>

namespace text {
namespace {

using Views = std::vector<std::string_view>;

// The views returned point into the caller's text, which must outlive them.
Views cut(std::string_view s, char separator) {
  Views out;
  for (std::string_view piece : Pieces(s, separator)) out.push_back(piece);
  return out;
}

TEST(Pieces, CutsAtEverySeparatorAndKeepsEmptyPieces) {
  struct Case {
    std::string text;
    char separator;
    Views pieces;
  };
  // Each separator adds a piece: the three commas of "a,,b," give four, the last one empty, and
  // empty text still gives one.
  const Case cases[] = {
      {"", ',', {""}},
      {"eu", ',', {"eu"}},
      {"a,b", ',', {"a", "b"}},
      {",us", ',', {"", "us"}},
      {"a,,b,", ',', {"a", "", "b", ""}},
      {",", ',', {"", ""}},
      {" a ,\tb", ',', {" a ", "\tb"}},
      {"a,b c", ' ', {"a,b", "c"}},
      {std::string("x\0y", 3), '\0', {"x", "y"}},
  };
  for (const Case& c : cases) EXPECT_EQ(cut(c.text, c.separator), c.pieces) << c.text;
}

TEST(Pieces, PiecesAreViewsIntoTheText) {
  const std::string text = "ab,cd";
  // The Pieces object is gone after this statement, so the iterator must work without it; only the
  // text has to stay alive.
  auto it = Pieces(text, ',').begin();
  EXPECT_EQ((*it).data(), text.data());
  const auto first = it++;
  EXPECT_EQ(*first, "ab");
  EXPECT_EQ((*it).data(), text.data() + 3);
  EXPECT_FALSE(it == std::default_sentinel);
  EXPECT_TRUE(++it == std::default_sentinel);
  static_assert(std::input_iterator<Pieces::iterator>);
  static_assert(std::ranges::input_range<Pieces>);
}

}  // namespace
}  // namespace text
