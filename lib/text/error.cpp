/*
 * Keeps an error's text in one shared, immutable string, so copying an Error copies a pointer;
 * without a string, its text reads as empty.
 */
#include "text/error.h"

#include <utility>

namespace text {

Error::Error(std::string message)
    : text_(std::make_shared<const std::string>(std::move(message))) {}

Error Error::wrap(std::string_view context, const Error& cause) {
  std::string message;
  message.reserve(context.size() + 2 + cause.text().size());
  message.append(context).append(": ").append(cause.text());
  return Error(std::move(message));
}

const std::string& Error::text() const noexcept {
  static const std::string empty;
  return text_ ? *text_ : empty;
}

}  // namespace text
