#include "tokens/tokens.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <span>
#include <string>
#include <utility>

#include "digest.h"

namespace tokens {
namespace {

TEST(Base64, StandardAlphabetWithPadding) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      // RFC 4648 test vectors: one, two and no "=" of padding.
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      // The last two characters of the alphabet are "+" and "/", not "-" and "_"; a zero byte
      // is encoded, not taken for the end.
      {"\xfb\xff", "+/8="},
      {"\xff\xff\xfe", "///+"},
      {std::string_view("\0", 1), "AA=="},
      {std::string_view("a\0b", 3), "YQBi"},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(base64(bytes), want) << bytes;
}

TEST(HashInviteToken, MatchesSha256InBase64ByteForByte) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      // FIPS 180-4 example digests.
      {"", "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="},
      {"abc", "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0="},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "JI1qYdIGOLjlwCaTDD5gOaM85Flk/yFn9uzt1BnbBsE="},
      // Nothing is trimmed: a trailing space or line feed is part of the token.
      {"dravonik_abc", "puCIJLjF9wCroBbhLAK/Nmi+NWmVrGkTDpao5nTyfU0="},
      {"dravonik_abc ", "lA/xzix3UpGaVg0RnqOtnRaax5Umx1UFtubSeZUxO5E="},
      {"dravonik_abc\n", "9m+jAanvyUYtXxuNNrWKAo8cpnnilSwcQldQ4byLosE="},
  };
  for (const auto& [token, want] : cases) {
    EXPECT_EQ(hashInviteToken(token), want) << token;
  }
}

// The Base64 alphabet with its padding.
constexpr std::string_view base64Chars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";

// Every key length the range takes, its ends included: the prefix, then the Base64 text of
// that many random bytes, and the hash of the whole token, computed apart from the tool
// (libcrypto). Without random bytes the token is the prefix and its hash is known.
TEST(GenerateInviteToken, FormsForKeyLengths) {
  struct Case {
    std::int64_t keyLength;
    std::size_t randomChars;
    std::string_view padding;
  };
  const Case cases[] = {{0, 0, ""},
                        {1, 4, "=="},
                        {2, 4, "="},
                        {3, 4, ""},
                        {4, 8, "=="},
                        {16, 24, "=="},
                        {1 << 20, 1398104, "=="}};
  for (const Case& c : cases) {
    for (std::string_view prefix : {"dravonik_", ""}) {
      SCOPED_TRACE(testing::Message() << "keyLength " << c.keyLength << " prefix " << prefix);
      auto token = generateInviteToken(prefix, c.keyLength);
      ASSERT_TRUE(token) << token.error().text();
      ASSERT_EQ(token->inviteToken.size(), prefix.size() + c.randomChars);
      EXPECT_TRUE(token->inviteToken.starts_with(prefix));
      const std::string_view random = std::string_view(token->inviteToken).substr(prefix.size());
      EXPECT_EQ(random.find_first_not_of(base64Chars), std::string_view::npos);
      // The padding and nothing more: no "=" before it.
      EXPECT_TRUE(random.ends_with(c.padding));
      EXPECT_EQ(random.find('='), random.empty() || c.padding.empty()
                                      ? std::string_view::npos
                                      : random.size() - c.padding.size());
      EXPECT_EQ(token->inviteTokenHashed, testing_support::sha256Base64(token->inviteToken));
    }
  }
  EXPECT_EQ(generateInviteToken("dravonik_", 0)->inviteTokenHashed,
            "JmagQFuZHVa0p8bd0QzFFoF0kZ8LOhiK8ojxocYFCQE=");
  EXPECT_EQ(generateInviteToken("", 0)->inviteTokenHashed,
            "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
}

TEST(GenerateInviteToken, DrawsFreshRandomBytes) {
  auto a = generateInviteToken("p_", 16), b = generateInviteToken("p_", 16);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->inviteToken, b->inviteToken);
}

TEST(GenerateInviteToken, RefusesKeyLengthsOutOfRange) {
  const std::pair<std::int64_t, std::string_view> cases[] = {
      {-1, "key length -1 is out of range (0 to 1048576 bytes)"},
      {(1 << 20) + 1, "key length 1048577 is out of range (0 to 1048576 bytes)"},
      {INT64_MIN, "key length -9223372036854775808 is out of range (0 to 1048576 bytes)"},
      {INT64_MAX, "key length 9223372036854775807 is out of range (0 to 1048576 bytes)"},
  };
  for (const auto& [keyLength, message] : cases) {
    auto token = generateInviteToken("p_", keyLength);
    ASSERT_FALSE(token) << keyLength;
    EXPECT_EQ(token.error().text(), message);
  }
}

// A source that fails: its error comes back unchanged and no token is made.
Error failingSource(std::span<std::byte>) { return Error("getrandom: function not implemented"); }

// A source of known bytes: 0xfb 0xff, then 0xff 0xfe, ... as far as the request goes; a
// request of other than 5 bytes fails.
Error knownSource(std::span<std::byte> bytes) {
  if (bytes.size() != 5) return Error("asked for " + std::to_string(bytes.size()) + " bytes");
  const unsigned char known[] = {0xfb, 0xff, 0xff, 0xff, 0xfe};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = std::byte{known[i]};
  return {};
}

TEST(GenerateInviteToken, TakesItsBytesFromTheSourceAndPassesItsFailureOn) {
  const auto failed = generateInviteToken("dravonik_", 16, failingSource);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "getrandom: function not implemented");

  const auto known = generateInviteToken("p_", 5, knownSource);
  ASSERT_TRUE(known) << known.error().text();
  EXPECT_EQ(known->inviteToken, "p_+/////4=");
  EXPECT_EQ(known->inviteTokenHashed, testing_support::sha256Base64("p_+/////4="));

  // The range is checked before the source is asked.
  const auto refused = generateInviteToken("p_", -1, failingSource);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "key length -1 is out of range (0 to 1048576 bytes)");
}

}  // namespace
}  // namespace tokens
