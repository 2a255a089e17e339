// YAML 1.1 decoding of a document's top-level mapping into caller-given fields, over libyaml's
// event parser. Knows nothing of what the fields mean.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "text/error.h"

namespace yaml {

// One key of the top-level mapping and the variable its value goes to.
//   text: any scalar gives its text as written (after quoting, escapes and folding);
//         a null ("", "~", "null", "Null", "NULL", or tagged !!null) gives the empty text.
//   bool: a plain scalar that is a YAML 1.1 boolean word (y Y yes Yes YES true True TRUE
//         on On ON, and n N no No NO false False FALSE off Off OFF), or any scalar tagged
//         !!bool holding one; a null gives false.
// Anything else, a sequence or a mapping included, is a type mismatch.
struct Field {
  Field(std::string_view name, std::string& text) noexcept : key(name), target(&text) {}
  Field(std::string_view name, bool& flag) noexcept : key(name), target(&flag) {}

  std::string_view key;
  std::variant<std::string*, bool*> target;
};

// Collections nested deeper than this are refused: the parser's cost per token grows with
// the depth of flow collections.
inline constexpr int maxDepth = 64;

// Decodes the first YAML document of `input` into `fields`. Keys are matched byte for byte;
// other keys (a sequence or a mapping as a key included) and their values are skipped; a key
// given twice takes its later value. An empty stream, or a document that is null, decodes to
// nothing. Anchors and aliases are followed; an alias of a collection counts as that
// collection. A top-level value that is neither a mapping nor null is a mismatch against
// `typeName`.
//
// The YAML 1.1 merge key (a plain "<<", or one tagged !!merge) brings in the keys of a mapping,
// or of each mapping of a sequence, that the mapping does not set itself: its own keys win
// wherever they stand, the first mapping of a sequence wins over the later ones, and a later
// merge key over an earlier one. Merged values are checked where they are written. A merged
// value that is not a mapping (a null, and a sequence's element that is not one, included) is
// a mismatch against `typeName`.
//
// On failure no field is written and the error reads either
//   "yaml: line N: <problem>"  (a syntax problem; "unknown problem parsing YAML content" when
//                               the parser gives no description, and no line when none is
//                               known), or
//   "yaml: unmarshal errors:" and, for each mismatch in file order, "\n  line N: cannot
//   unmarshal !!<tag> `<value>` into <string|bool|typeName>" (the value cut to 7 bytes and
//   "..." when longer than 10; no value for a collection).
text::Error decodeMapping(std::string_view input, std::span<const Field> fields,
                          std::string_view typeName);

}  // namespace yaml
