// The command package's shared pieces: the fatal exit of the handlers, and the making and
// hashing of invite tokens.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "text/error.h"

namespace cmd {

using text::Error;

// Returns when `err` is empty. Otherwise writes the error line "<msg>: <err>" and ends the
// process with status 1 at once: no clean-up of the caller runs (SQLite discards whatever
// was not committed).
void failOnError(std::string_view msg, const Error& err);

// The value of `result`, or the fatal line of failOnError(msg, result.error()).
template <class T>
T failOnError(std::string_view msg, std::expected<T, Error>&& result) {
  if (!result) failOnError(msg, result.error());
  return std::move(*result);
}

// The largest --key-length accepted: a token of this many random bytes is already far
// beyond any invite code a client will take.
inline constexpr std::int64_t maxKeyLength = 1 << 20;

struct GeneratedToken {
  std::string inviteToken;
  std::string inviteTokenHashed;
};

// `prefix` followed by the Base64 text of `keyLength` bytes from the kernel's secure random
// source, with its hash (and the hash's debug line). Fails without logging when the source
// fails or `keyLength` is outside 0..maxKeyLength.
std::expected<GeneratedToken, Error> generateInviteToken(std::string_view prefix,
                                                         std::int64_t keyLength);

// The Base64 text of the SHA-256 digest of `inviteToken`'s bytes (44 characters). Writes
// one debug line holding the hash, never the token.
std::string hashInviteToken(std::string_view inviteToken);

}  // namespace cmd
