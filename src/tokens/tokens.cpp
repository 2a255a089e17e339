#include "tokens/tokens.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/random.h>

#include <cerrno>
#include <new>

#include "text/format.h"
#include "text/system.h"

namespace tokens {
namespace {

std::string base64(const unsigned char* data, std::size_t size) {
  std::string out(4 * ((size + 2) / 3), '\0');
  if (size)
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  return out;
}

Error fillRandom(unsigned char* buf, std::size_t size) {
  while (size > 0) {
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

void Hasher::Free::operator()(evp_md_st* md) const noexcept { EVP_MD_free(md); }
void Hasher::Free::operator()(evp_md_ctx_st* ctx) const noexcept { EVP_MD_CTX_free(ctx); }

std::expected<Hasher, Error> Hasher::make() {
  // The first digest would otherwise read openssl.cnf (or $OPENSSL_CONF), which may name
  // provider modules to load; SHA-256 needs only the built-in provider.
  if (!OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr))
    return std::unexpected(Error("libcrypto could not be initialised"));
  Hasher hasher;
  // Fetched once: the one-shot SHA256() looks the implementation up again on every call.
  hasher.md_.reset(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  hasher.ctx_.reset(EVP_MD_CTX_new());
  if (!hasher.md_ || !hasher.ctx_) return std::unexpected(Error("SHA-256 is not available"));
  return hasher;
}

std::expected<std::string, Error> Hasher::hashInviteToken(std::string_view inviteToken) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  unsigned int size = 0;
  if (!EVP_DigestInit_ex2(ctx_.get(), md_.get(), nullptr) ||
      !EVP_DigestUpdate(ctx_.get(), inviteToken.data(), inviteToken.size()) ||
      !EVP_DigestFinal_ex(ctx_.get(), digest, &size) || size != sizeof digest)
    return std::unexpected(Error("SHA-256 failed"));
  return base64(digest, sizeof digest);
}

std::expected<GeneratedToken, Error> generateInviteToken(Hasher& hasher, std::string_view prefix,
                                                         std::int64_t keyLength) {
  if (keyLength < 0 || keyLength > maxKeyLength)
    return std::unexpected(
        text::errorf("key length %d is out of range (0 to %d bytes)", keyLength, maxKeyLength));
  GeneratedToken token;
  try {
    std::string random(static_cast<std::size_t>(keyLength), '\0');
    auto* bytes = reinterpret_cast<unsigned char*>(random.data());
    if (Error err = fillRandom(bytes, random.size())) return std::unexpected(err);
    token.inviteToken.reserve(prefix.size() + 4 * ((random.size() + 2) / 3));
    token.inviteToken.append(prefix).append(base64(bytes, random.size()));
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error("out of memory"));
  }
  auto hashed = hasher.hashInviteToken(token.inviteToken);
  if (!hashed) return std::unexpected(hashed.error());
  token.inviteTokenHashed = std::move(*hashed);
  return token;
}

}  // namespace tokens
