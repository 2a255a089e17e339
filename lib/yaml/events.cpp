#include "yaml/events.h"

#include <string>

namespace yaml {

namespace {

constexpr std::string_view unknownProblem = "unknown problem parsing YAML content";

// The number of line breaks in `s`, counted as the scanner counts them: CR LF, CR, LF, and the
// UTF-8 forms of NEL, LS and PS.
std::size_t countLineBreaks(std::string_view s) noexcept {
  std::size_t lines = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b == '\n') {
      ++lines;
    } else if (b == '\r') {
      ++lines;
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) {
      ++lines;
      ++i;
    } else if (b == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      ++lines;
      i += 2;
    }
  }
  return lines;
}

}  // namespace

text::Error syntaxError(std::size_t line, std::string_view problem) {
  std::string message = "yaml: ";
  if (line) message.append("line ").append(std::to_string(line)).append(": ");
  message += problem.empty() ? unknownProblem : problem;
  return text::Error(std::move(message));
}

Parser::Parser(std::string_view input) noexcept : parser_{}, input_(input) {
  ready_ = yaml_parser_initialize(&parser_) != 0;
  if (ready_)
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(input.data()),
                                 input.size());
}

Parser::~Parser() {
  // A failed initialisation has already freed what it allocated.
  if (ready_) yaml_parser_delete(&parser_);
}

text::Error Parser::next(Event& event) {
  yaml_event_delete(&event.event_);
  if (!ready_) return syntaxError(0, {});
  if (yaml_parser_parse(&parser_, &event.event_)) return {};
  return failure();
}

text::Error Parser::failure() const {
  const std::string_view problem = parser_.problem ? parser_.problem : "";
  switch (parser_.error) {
    case YAML_READER_ERROR:
      // The reader knows only the byte offset; everything before it decoded cleanly, so its
      // line breaks give the line. Other encodings than UTF-8 are left without a line.
      if (parser_.encoding == YAML_UTF8_ENCODING && parser_.problem_offset <= input_.size())
        return syntaxError(countLineBreaks(input_.substr(0, parser_.problem_offset)) + 1, problem);
      return syntaxError(0, problem);
    case YAML_SCANNER_ERROR:
    case YAML_PARSER_ERROR:
      return syntaxError(parser_.problem_mark.line + 1, problem);
    default:
      return syntaxError(0, problem);
  }
}

}  // namespace yaml
