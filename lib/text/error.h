// Error values. An Error is either empty (no error; costs one null pointer) or holds a
// text. An error that wraps another reads "context: cause".
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace text {

class Error {
 public:
  // The empty error: no failure.
  Error() = default;
  // A failure described by `message`.
  explicit Error(std::string message);

  // A failure whose text is "context: " followed by cause's text.
  static Error wrap(std::string_view context, const Error& cause);

  // True when this holds a failure.
  explicit operator bool() const noexcept { return text_ != nullptr; }

  // The full text; empty for the empty error.
  const std::string& text() const noexcept;

 private:
  std::shared_ptr<const std::string> text_;
};

}  // namespace text
