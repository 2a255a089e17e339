/*
 * Makes invite tokens and their hashes, and holds the fatal exit. A token is a prefix plus the
 * Base64 text of random bytes from the kernel. Its hash is taken over that whole text, so hashing
 * the same token again finds the same stored row.
 */
#include "cmd/utils.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

#include "log/log.h"
#include "text/format.h"
#include "text/system.h"

namespace cmd {

void failOnError(std::string_view msg, const Error& err) {
  if (!err) return;
  jsonlog::processLogger().writef(jsonlog::Level::Error, "%s: %s", msg, err);
  // Deliberately no clean-up: the database stays open and SQLite discards what was not
  // committed; every line written so far is already out.
  _exit(1);
}

namespace {

std::string base64(const unsigned char* data, std::size_t size) {
  // Base64 turns each started group of 3 bytes into 4 characters: 32 bytes give 4 * (34 / 3) = 44.
  // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((size + 2) / 3), '\0');
  if (size)
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  return out;
}

Error fillRandom(unsigned char* buf, std::size_t size) {
  while (size > 0) {
    // getrandom may give fewer bytes than asked or be interrupted by a signal, so the loop goes on
    // until the buffer is full.
    const ssize_t n = getrandom(buf, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error("getrandom: " + text::errnoText(errno));
    }
    buf += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

std::string hashInviteToken(std::string_view inviteToken) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(inviteToken.data()), inviteToken.size(), digest);
  std::string hashed = base64(digest, sizeof digest);
  jsonlog::debugf("SHA265 hashed and base64 encoded invite token (saved in db): %s", hashed);
  return hashed;
}

std::expected<GeneratedToken, Error> generateInviteToken(std::string_view prefix,
                                                         std::int64_t keyLength) {
  // Checked before the cast below, which would turn a negative length into a huge size.
  if (keyLength < 0 || keyLength > maxKeyLength)
    return std::unexpected(
        text::errorf("key length %d is out of range (0 to %d bytes)", keyLength, maxKeyLength));
  std::string random(static_cast<std::size_t>(keyLength), '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(random.data());
  if (Error err = fillRandom(bytes, random.size())) return std::unexpected(err);
  GeneratedToken token;
  token.inviteToken.reserve(prefix.size() + 4 * ((random.size() + 2) / 3));
  token.inviteToken.append(prefix).append(base64(bytes, random.size()));
  token.inviteTokenHashed = hashInviteToken(token.inviteToken);
  return token;
}

}  // namespace cmd
