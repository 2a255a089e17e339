// libyaml's event parser behind owners that always free what it allocates. Internal to the
// yaml layer.
#pragma once

#include <yaml.h>

#include <cstddef>
#include <string_view>

#include "text/error.h"

namespace yaml {

// The error text of a syntax problem: "yaml: line N: <problem>".
text::Error syntaxError(std::size_t line, std::string_view problem);

// One event; the next parse frees the previous one.
class Event {
 public:
  Event() noexcept : event_{} {}
  ~Event() { yaml_event_delete(&event_); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  const yaml_event_t& operator*() const noexcept { return event_; }
  const yaml_event_t* operator->() const noexcept { return &event_; }
  yaml_event_type_t type() const noexcept { return event_.type; }
  // The line the event starts on, counted from 1.
  std::size_t line() const noexcept { return event_.start_mark.line + 1; }

 private:
  friend class Parser;
  yaml_event_t event_;
};

// A parser reading `input`, which must outlive it.
class Parser {
 public:
  explicit Parser(std::string_view input) noexcept;
  ~Parser();
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // Replaces `event` with the next event of the stream.
  text::Error next(Event& event);

 private:
  text::Error failure() const;

  yaml_parser_t parser_;
  std::string_view input_;
  bool ready_;
};

}  // namespace yaml
