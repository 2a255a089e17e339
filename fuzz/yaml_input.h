// The body of fuzz_yaml, shared with the replay test: a parameter file's bytes through the
// decoder that `new` uses, then the record's invite code, with the properties each must have.
#pragma once

#include <string>
#include <string_view>

#include "introducer/introducer.h"

namespace qvfuzz {

namespace yamlfuzz {

// The query-escaped `s` read back: "+" is a space, "%XX" a byte given by two upper-case hex
// digits; every other byte must be a letter, a digit or one of "-._~". `wrong` is set when
// `s` holds anything else.
inline std::string unescapeQuery(std::string_view s, std::string& wrong) {
  const auto hex = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += c;
    } else if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      wrong = "a byte that is not escaped";
      return out;
    }
  }
  return out;
}

}  // namespace yamlfuzz

// Empty when the bytes decode to a record or fail with one of the decoder's "yaml: " texts,
// and the record's invite code holds its cert, fqdn and auth escaped so that each reads back;
// otherwise what is wrong.
inline std::string checkYamlInput(std::string_view bytes) {
  auto record = introducer::decodeIntroducer(bytes);
  if (!record) {
    if (!record.error().text().starts_with("yaml: "))
      return "unexpected error text: " + record.error().text();
    return {};
  }
  (void)record->validate();
  // Type and address go in as they stand; with plain ones the escaped parts are found at
  // their "&", which escaping never leaves in a value.
  record->type = "t";
  record->addr = "a";
  const std::string url = introducer::InviteCodePrefix(*record).url(record->auth);
  const std::string start = "t://a/?cert=";
  if (!url.starts_with(start)) return "the invite code does not start with its type and address";
  std::string_view rest = std::string_view(url).substr(start.size());
  const auto part = [&rest](std::string_view next) {
    const std::size_t at = next.empty() ? rest.size() : rest.find(next);
    const std::string_view got = rest.substr(0, at);
    rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + next.size());
    return got;
  };
  std::string wrong;
  if (yamlfuzz::unescapeQuery(part("&fqdn="), wrong) != record->cert || !wrong.empty())
    return "the cert does not read back from the invite code";
  if (yamlfuzz::unescapeQuery(part("&kcp="), wrong) != record->fqdn || !wrong.empty())
    return "the fqdn does not read back from the invite code";
  if (part("&auth=") != (record->kcp ? "1" : "0")) return "kcp is neither 1 nor 0 as it is set";
  if (yamlfuzz::unescapeQuery(part(""), wrong) != record->auth || !wrong.empty())
    return "the auth does not read back from the invite code";
  return {};
}

}  // namespace qvfuzz
