// The log lines the end-to-end tests expect of the quorvane binary, byte for byte.
#pragma once

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "digest.h"

namespace e2e {

// One log line of `level`. `message` is written as it stands between the quotes of the line,
// so each case spells out its own escaping (`\"` for a double quote, `\\` for a backslash).
inline std::string line(std::string_view level, std::string_view message) {
  return R"({"level":")" + std::string(level) + R"(","message":")" + std::string(message) + "\"}\n";
}
inline std::string info(std::string_view m) { return line("info", m); }
inline std::string debug(std::string_view m) { return line("debug", m); }
inline std::string error(std::string_view m) { return line("error", m); }

// The token's hash is Base64, which needs no escaping in a line.
inline std::string hashLine(std::string_view token) {
  return debug("SHA265 hashed and base64 encoded invite token (saved in db): " +
               testing_support::sha256Base64(token));
}

inline const std::string kWarnOnce =
    R"({"level":"warn","message":"Please keep in mind that invite tokens are saved as hash and can only printed once!"})"
    "\n";
inline const std::string kInserted =
    R"({"level":"debug","message":"Successfully inserted invite token to database"})"
    "\n";

// The tokens of the "Generated invite token X for buckets" lines of `out`; with
// `insertedOnly`, only those whose kInserted line followed (a line cut short is no line).
inline std::vector<std::string> printedTokens(const std::string& out, bool insertedOnly) {
  static const std::string generated = "\"message\":\"Generated invite token ";
  std::vector<std::string> tokens;
  std::istringstream in(out);
  std::string line, pending;
  while (std::getline(in, line)) {
    if (const auto at = line.find(generated); at != std::string::npos) {
      const auto start = at + generated.size();
      pending = line.substr(start, line.find(" for buckets", start) - start);
      if (!insertedOnly) tokens.push_back(pending);
    } else if (insertedOnly && line + "\n" == kInserted) {
      tokens.push_back(pending);
    }
  }
  return tokens;
}

// The invite code of examples/invite-code.yaml with the token `escapedToken` (already
// query-escaped).
inline std::string inviteCode(std::string_view escapedToken) {
  return info(
      "Invite code: tarnvexintro://203.0.113.7:8443/"
      "?cert=MCowBQYDK2VwAyEA7Hq%2BVt1nL%2F4bXo0fQ2kWmR9sZcJpUe3aTgY6hLdN8vI%3D%2B%2Fintro012"
      "&fqdn=intro.example.net&kcp=1&auth=" +
      std::string(escapedToken));
}

}  // namespace e2e
