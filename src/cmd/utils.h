// The stored token record.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text/error.h"

namespace cmd {

using text::Error;

// One row of the token table: the token's hash and its bucket names.
struct InviteToken {
  std::string Key;
  std::vector<std::string> Buckets;

  // Empty when the record may be stored; otherwise the first rule it breaks.
  Error Validate() const;
};

// Appends the names of a stored buckets text to `out`: the text cut at every ",", pieces
// unchanged, so "" gives one empty name.
void splitBuckets(std::string_view text, std::vector<std::string>& out);

}  // namespace cmd
