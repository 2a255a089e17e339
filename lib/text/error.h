// Error values. An Error is either empty (no error; costs one null pointer) or holds a
// text and, when it wraps another error, that cause. A wrapping error's text already reads
// "context: cause", so callers only ever need text().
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

  // A failure whose text is "context: " followed by cause's text; `cause` stays attached.
  static Error wrap(std::string_view context, Error cause);
  // A failure with an already formatted text that wraps `cause` (the "%w" of errorf).
  static Error withCause(std::string message, Error cause);

  // True when this holds a failure.
  explicit operator bool() const noexcept { return state_ != nullptr; }
  bool ok() const noexcept { return state_ == nullptr; }

  // The full text; empty for the empty error.
  const std::string& text() const noexcept;
  // The wrapped error, or the empty error.
  Error cause() const;

 private:
  struct State;
  std::shared_ptr<const State> state_;
};

}  // namespace text
