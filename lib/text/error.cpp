#include "text/error.h"

#include <utility>

namespace text {

struct Error::State {
  std::string text;
  Error cause;
};

Error::Error(std::string message)
    : state_(std::make_shared<const State>(State{std::move(message), Error()})) {}

Error Error::withCause(std::string message, Error cause) {
  Error e;
  e.state_ = std::make_shared<const State>(State{std::move(message), std::move(cause)});
  return e;
}

Error Error::wrap(std::string_view context, Error cause) {
  std::string message;
  message.reserve(context.size() + 2 + cause.text().size());
  message.append(context).append(": ").append(cause.text());
  return withCause(std::move(message), std::move(cause));
}

const std::string& Error::text() const noexcept {
  static const std::string empty;
  return state_ ? state_->text : empty;
}

Error Error::cause() const { return state_ ? state_->cause : Error(); }

}  // namespace text
