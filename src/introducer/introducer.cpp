#include "introducer/introducer.h"

#include <algorithm>
#include <array>

#include "log/log.h"
#include "text/format.h"
#include "yaml/yaml.h"

namespace introducer {

namespace {

constexpr std::string_view introducerType = "tarnvexintro";
constexpr std::size_t certLength = 70;

bool isUnreserved(unsigned char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Query-component escaping: the unreserved characters of RFC 3986 kept, a space as "+",
// every other byte as "%XX".
void appendQueryEscaped(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
}

}  // namespace

text::Error Introducer::Validate() const {
  if (Type != introducerType) return text::errorf("unknown type: %s", Type);
  if (std::count(Addr.begin(), Addr.end(), ':') != 1)
    return text::Error("expected address in format ipaddr:port");
  if (Cert.size() != certLength) return text::errorf("wrong certificate len = %d", Cert.size());
  if (FQDN != "localhost" && FQDN.find('.') == std::string::npos)
    return text::errorf("expected a FQDN, got: %s", FQDN);
  if (Auth.empty()) jsonlog::warnf("Invite token of introducer url is empty");
  return {};
}

std::string Introducer::URL() const {
  std::string url;
  // Escaping at most triples a byte.
  url.reserve(Type.size() + Addr.size() + 3 * (Cert.size() + FQDN.size() + Auth.size()) + 40);
  url.append(Type).append("://").append(Addr).append("/?cert=");
  appendQueryEscaped(url, Cert);
  url += "&fqdn=";
  appendQueryEscaped(url, FQDN);
  url.append("&kcp=").append(KCP ? "1" : "0").append("&auth=");
  appendQueryEscaped(url, Auth);
  return url;
}

std::expected<Introducer, text::Error> decodeIntroducer(std::string_view fileBytes) {
  Introducer record;
  const std::array<yaml::Field, 6> fields{{
      {"type", record.Type},
      {"addr", record.Addr},
      {"cert", record.Cert},
      {"fqdn", record.FQDN},
      {"kcp", record.KCP},
      {"auth", record.Auth},
  }};
  if (text::Error err = yaml::decodeMapping(fileBytes, fields, "introducer.Introducer"))
    return std::unexpected(std::move(err));
  return record;
}

}  // namespace introducer
