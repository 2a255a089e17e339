/*
 * Turns a YAML record into an invite code in URL form. decodeIntroducer fills the record without
 * judging its values; validate checks them as a separate step that the caller must take.
 * InviteCodePrefix keeps the text up to the token, so each further code costs only one copy and
 * the escaping of its token.
 */
#include "introducer/introducer.h"

#include <algorithm>
#include <array>

#include "text/ascii.h"
#include "text/format.h"
#include "yaml/yaml.h"

namespace introducer {

namespace {

constexpr std::string_view introducerType = "tarnvexintro";
constexpr std::size_t certLength = 70;

// The unreserved characters of RFC 3986, as a table: the escaping runs for every token.
constexpr auto unreserved = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c)
    table[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '.' || c == '_' || c == '~';
  return table;
}();

// Query-component escaping: the unreserved characters of RFC 3986 kept, a space as "+",
// every other byte as "%XX".
void appendQueryEscaped(std::string& out, std::string_view s) {
  // Written in place: a byte becomes at most three.
  const std::size_t at = out.size();
  // `buf` starts with the text already in `out`, so writing begins at `at` and the returned length
  // counts from the start of `buf`, cutting off the unused tail. With `out` empty, "a b/" gets
  // room for 12 bytes and ends as the 6 bytes "a+b%2F".
  out.resize_and_overwrite(at + 3 * s.size(), [&](char* buf, std::size_t) {
    char* p = buf + at;
    for (const char ch : s) {
      // A plain char may be negative, which would index outside the table.
      const auto c = static_cast<unsigned char>(ch);
      if (unreserved[c]) {
        *p++ = ch;
      } else if (c == ' ') {
        *p++ = '+';
      } else {
        *p++ = '%';
        *p++ = text::ascii::upperHex[c >> 4];
        *p++ = text::ascii::upperHex[c & 0xF];
      }
    }
    return static_cast<std::size_t>(p - buf);
  });
}

}  // namespace

text::Error Introducer::validate() const {
  if (type != introducerType) return text::errorf("unknown type: %s", type);
  // Exactly one colon: "host:443" passes, while "host" and an IPv6 address with a port fail.
  if (std::count(addr.begin(), addr.end(), ':') != 1)
    return text::Error("expected address in format ipaddr:port");
  if (cert.size() != certLength) return text::errorf("wrong certificate len = %d", cert.size());
  if (fqdn != "localhost" && fqdn.find('.') == std::string::npos)
    return text::errorf("expected a FQDN, got: %s", fqdn);
  return {};
}

// Only cert and fqdn are escaped; type and addr go in as they stand. The `new` command builds this
// before it calls validate, so unchecked contents must be accepted here.
InviteCodePrefix::InviteCodePrefix(const Introducer& record) {
  // Escaping at most triples a byte.
  prefix_.reserve(record.type.size() + record.addr.size() +
                  3 * (record.cert.size() + record.fqdn.size()) + 40);
  prefix_.append(record.type).append("://").append(record.addr).append("/?cert=");
  appendQueryEscaped(prefix_, record.cert);
  prefix_ += "&fqdn=";
  appendQueryEscaped(prefix_, record.fqdn);
  prefix_.append("&kcp=").append(record.kcp ? "1" : "0").append("&auth=");
}

std::string InviteCodePrefix::url(std::string_view auth) const {
  std::string out;
  out.reserve(prefix_.size() + 3 * auth.size());
  out += prefix_;
  appendQueryEscaped(out, auth);
  return out;
}

std::expected<Introducer, text::Error> decodeIntroducer(std::string_view fileBytes) {
  Introducer record;
  // Each entry refers to a member of `record`, so decoding writes straight into it.
  const std::array<yaml::Field, 6> fields{{
      {"type", record.type},
      {"addr", record.addr},
      {"cert", record.cert},
      {"fqdn", record.fqdn},
      {"kcp", record.kcp},
      {"auth", record.auth},
  }};
  if (text::Error err = yaml::decodeMapping(fileBytes, fields, "introducer.Introducer"))
    return std::unexpected(std::move(err));
  return record;
}

}  // namespace introducer
