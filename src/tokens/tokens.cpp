/*
 * Turns random bytes into an invite token and its storable hash. Generation encodes the bytes
 * straight behind the prefix, then hashes the finished text; the raw digest goes through the same
 * Base64 encoding. No state survives a call.
 */
#include "tokens/tokens.h"

#include <nettle/base64.h>
#include <nettle/sha2.h>

#include <new>

#include "text/format.h"

namespace tokens {

std::string base64(std::string_view bytes) {
  // Four characters per started group of three bytes: a 32-byte digest makes 11 groups, so 44.
  std::string out(BASE64_ENCODE_RAW_LENGTH(bytes.size()), '\0');
  base64_encode_raw(out.data(), bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()));
  return out;
}

std::string hashInviteToken(std::string_view inviteToken) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, inviteToken.size(),
                reinterpret_cast<const std::uint8_t*>(inviteToken.data()));
  std::uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&ctx, sizeof digest, digest);
  return base64(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::expected<GeneratedToken, Error> generateInviteToken(std::string_view prefix,
                                                         std::int64_t keyLength,
                                                         RandomSource random) {
  // Must precede the cast to size_t, which would turn -1 into a huge size; 0 passes and yields the
  // prefix alone.
  if (keyLength < 0 || keyLength > maxKeyLength)
    return std::unexpected(
        text::errorf("key length %d is out of range (0 to %d bytes)", keyLength, maxKeyLength));
  GeneratedToken token;
  try {
    std::string randomBytes(static_cast<std::size_t>(keyLength), '\0');
    const std::span<std::byte> bytes = std::as_writable_bytes(std::span(randomBytes));
    if (Error err = random(bytes)) return std::unexpected(err);
    // The Base64 text is written straight after the prefix, with no copy between.
    token.inviteToken.resize(prefix.size() + BASE64_ENCODE_RAW_LENGTH(bytes.size()));
    // A 3-byte prefix and 4 random bytes give 3 + 8 characters, the Base64 starting at offset 3.
    prefix.copy(token.inviteToken.data(), prefix.size());
    base64_encode_raw(token.inviteToken.data() + prefix.size(), bytes.size(),
                      reinterpret_cast<const std::uint8_t*>(bytes.data()));
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error("out of memory"));
  }
  // The hash covers the prefix too, so matching a stored key takes the whole token.
  token.inviteTokenHashed = hashInviteToken(token.inviteToken);
  return token;
}

}  // namespace tokens
