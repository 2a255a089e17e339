// Invite tokens: the plain token shown once, and the hash that the token table stores.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "os/os.h"
#include "text/error.h"

namespace tokens {

using text::Error;

// The largest key length accepted: a token of this many random bytes is already far beyond
// any invite code a client will take.
inline constexpr std::int64_t maxKeyLength = 1 << 20;

struct GeneratedToken {
  std::string inviteToken;        // the prefix and the Base64 text of the random bytes
  std::string inviteTokenHashed;  // hashInviteToken(inviteToken)
};

// The Base64 text of `bytes` (RFC 4648: the standard alphabet, padded with "=").
std::string base64(std::string_view bytes);

// The Base64 text of the SHA-256 digest of a token's bytes (44 characters), from Nettle,
// which needs no set-up and reads no configuration: it cannot fail.
std::string hashInviteToken(std::string_view inviteToken);

// Fills all of the bytes it is given with secret random bytes, or fails and says why.
using RandomSource = Error (*)(std::span<std::byte> bytes);

// `prefix` followed by the Base64 text of `keyLength` bytes from `random` (the kernel's secure
// random source unless a test gives its own), with its hash. Fails when `keyLength` is outside
// 0..maxKeyLength ("key length N is out of range (0 to 1048576 bytes)") and when the source
// fails, with the source's error unchanged ("getrandom: ...").
std::expected<GeneratedToken, Error> generateInviteToken(std::string_view prefix,
                                                         std::int64_t keyLength,
                                                         RandomSource random = os::randomBytes);

}  // namespace tokens
