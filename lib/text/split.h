// A text cut into pieces at every occurrence of a separator byte, read as views into the
// text without allocating.
#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>

namespace text {

// The pieces of `text` between its separators, in order, unchanged: "a,,b" cut at ','
// gives "a", "" and "b", and "" gives one empty piece. The text must outlive the pieces.
class Pieces {
 public:
  class iterator {
   public:
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;

    iterator() = default;
    iterator(std::string_view text, char separator) noexcept : separator_(separator), done_(false) {
      cut(text);
    }

    std::string_view operator*() const noexcept { return piece_; }
    iterator& operator++() noexcept {
      if (more_)
        cut(rest_);
      else
        done_ = true;
      return *this;
    }
    iterator operator++(int) noexcept {
      iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(std::default_sentinel_t) const noexcept { return done_; }

   private:
    void cut(std::string_view s) noexcept {
      const std::size_t at = s.find(separator_);
      more_ = at != std::string_view::npos;
      piece_ = s.substr(0, at);
      rest_ = more_ ? s.substr(at + 1) : std::string_view();
    }

    std::string_view piece_;  // the current piece
    std::string_view rest_;   // what follows its separator
    char separator_ = 0;
    bool more_ = false;  // a separator follows the current piece
    bool done_ = true;   // past the last piece
  };

  Pieces(std::string_view text, char separator) noexcept : text_(text), separator_(separator) {}

  iterator begin() const noexcept { return {text_, separator_}; }
  std::default_sentinel_t end() const noexcept { return {}; }

 private:
  std::string_view text_;
  char separator_;
};

}  // namespace text
