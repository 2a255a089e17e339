#include "tokens/tokens.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace tokens {
namespace {

Hasher& hasher() {
  static Hasher h = Hasher::make().value();
  return h;
}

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
    const auto hashed = hasher().hashInviteToken(token);
    ASSERT_TRUE(hashed) << hashed.error().text();
    EXPECT_EQ(*hashed, want) << token;
  }
}

TEST(GenerateInviteToken, FormsForKeyLengths) {
  struct Case {
    std::int64_t keyLength;
    std::size_t randomChars;
    std::string_view padding;
  };
  for (const Case& c : {Case{0, 0, ""}, Case{1, 4, "=="}, Case{2, 4, "="}, Case{3, 4, ""},
                        Case{4, 8, "=="}, Case{16, 24, "=="}}) {
    for (std::string_view prefix : {"dravonik_", ""}) {
      SCOPED_TRACE(testing::Message() << "keyLength " << c.keyLength << " prefix " << prefix);
      auto token = generateInviteToken(hasher(), prefix, c.keyLength);
      ASSERT_TRUE(token) << token.error().text();
      ASSERT_EQ(token->inviteToken.size(), prefix.size() + c.randomChars);
      EXPECT_TRUE(token->inviteToken.starts_with(prefix));
      std::string_view random = std::string_view(token->inviteToken).substr(prefix.size());
      EXPECT_TRUE(random.ends_with(c.padding));
      if (!random.empty()) {
        EXPECT_NE(random.substr(random.size() - c.padding.size() - 1, 1), "=");
      }
      for (char ch : random) {
        EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch)) || ch == '+' || ch == '/' ||
                    ch == '=');
      }
      EXPECT_EQ(token->inviteTokenHashed, hasher().hashInviteToken(token->inviteToken).value());
      EXPECT_EQ(token->inviteTokenHashed.size(), 44u);
    }
  }
}

TEST(GenerateInviteToken, DrawsFreshRandomBytes) {
  auto a = generateInviteToken(hasher(), "p_", 16), b = generateInviteToken(hasher(), "p_", 16);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->inviteToken, b->inviteToken);
}

TEST(GenerateInviteToken, RefusesKeyLengthsOutOfRange) {
  for (std::int64_t n : {std::int64_t{-1}, maxKeyLength + 1, INT64_MIN, INT64_MAX}) {
    auto token = generateInviteToken(hasher(), "p_", n);
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().text(),
              "key length " + std::to_string(n) + " is out of range (0 to 1048576 bytes)");
  }
  EXPECT_TRUE(generateInviteToken(hasher(), "p_", maxKeyLength));
}

}  // namespace
}  // namespace tokens
