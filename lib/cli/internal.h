// Pieces the layer's source files share; not part of its interface.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.h"

namespace cli::detail {

// Reads `words` as flags of `cmd` (own, persistent, inherited, help) and positional words,
// which are appended to `positional`. Stops at the first error; the flags before it keep
// their values.
Error parseFlags(const Command& cmd, std::span<const std::string> words,
                 std::vector<std::string>& positional);

// The position of the first word that the lookup compares with `cmd`'s children, if any.
std::optional<std::size_t> firstCandidate(const Command& cmd,
                                          std::span<const std::string> words) noexcept;

// The message of an unrecognised root word, suggestions included.
std::string unknownCommandMessage(const Command& root, std::string_view word);

// The built-in commands.
std::unique_ptr<Command> makeHelpCommand(const Command& root);
std::unique_ptr<Command> makeCompletionCommand(const Command& root);
std::unique_ptr<Command> makeCompleteCommand();

// `s` without trailing ASCII white space.
std::string_view trimRight(std::string_view s) noexcept;

}  // namespace cli::detail
