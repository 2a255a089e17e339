// Invite tokens: the plain token shown once, and the hash that the token table stores.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "text/error.h"

// libcrypto's digest and digest context.
struct evp_md_st;
struct evp_md_ctx_st;

namespace tokens {

using text::Error;

// The largest key length accepted: a token of this many random bytes is already far beyond
// any invite code a client will take.
inline constexpr std::int64_t maxKeyLength = 1 << 20;

struct GeneratedToken {
  std::string inviteToken;        // the prefix and the Base64 text of the random bytes
  std::string inviteTokenHashed;  // hashInviteToken(inviteToken)
};

// Hashes invite tokens: the Base64 text of the SHA-256 digest of a token's bytes (44
// characters). libcrypto is initialised without reading any configuration file, so nothing
// named by the environment (OPENSSL_CONF) is loaded into the process; SHA-256 is looked up
// once, for all the tokens of a run. Movable, not copyable.
class Hasher {
 public:
  // Fails only when libcrypto does.
  static std::expected<Hasher, Error> make();

  std::expected<std::string, Error> hashInviteToken(std::string_view inviteToken);

 private:
  struct Free {
    void operator()(evp_md_st* md) const noexcept;
    void operator()(evp_md_ctx_st* ctx) const noexcept;
  };
  std::unique_ptr<evp_md_st, Free> md_;
  std::unique_ptr<evp_md_ctx_st, Free> ctx_;
};

// `prefix` followed by the Base64 text of `keyLength` bytes from the kernel's secure random
// source, with its hash. Fails when `keyLength` is outside 0..maxKeyLength ("key length N is
// out of range (0 to 1048576 bytes)"), when the source fails ("getrandom: ...") or when
// hashing fails.
std::expected<GeneratedToken, Error> generateInviteToken(Hasher& hasher, std::string_view prefix,
                                                         std::int64_t keyLength);

}  // namespace tokens
