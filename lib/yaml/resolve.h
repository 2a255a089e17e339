// Tag resolution of YAML 1.1 scalars. Internal to the yaml layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace yaml {

// The tags the decoder tells apart; Other is any tag outside the core set.
enum class Tag : std::uint8_t { Null, Bool, Int, Float, Timestamp, Str, Seq, Map, Other };

// The tag's name after "!!" ("int", "seq", ...); empty for Other.
std::string_view tagName(Tag tag) noexcept;

// The tag of an explicitly tagged node: "tag:yaml.org,2002:int" gives Int, "!" (the
// non-specific tag of a scalar) gives Str, anything unknown gives Other.
Tag tagFromName(std::string_view tag) noexcept;

// Appends the short form of `tag` used in messages: "tag:yaml.org,2002:" becomes "!!"; other
// tags are written unchanged.
void appendShortTag(std::string& out, std::string_view tag);

// The tag YAML 1.1 gives an untagged plain scalar holding `s`: null, bool, int (binary, octal,
// decimal, hexadecimal, sexagesimal, with "_"), float (decimal with optional signed exponent,
// sexagesimal, infinities, NaN), timestamp, or else str.
Tag resolvePlain(std::string_view s) noexcept;

// True for the untagged null forms: "", "~", "null", "Null", "NULL".
bool isNullWord(std::string_view s) noexcept;

// The value of a YAML 1.1 boolean word; nothing for any other text.
std::optional<bool> boolWord(std::string_view s) noexcept;

}  // namespace yaml
