// The invite code: the introducer's connection parameters, read from a YAML parameter file,
// checked, and written out as a URL that carries an invite token.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "text/error.h"

namespace introducer {

// The parameters of an introducer; the keys of the parameter file are the field names in
// lower case ("type", "addr", "cert", "fqdn", "kcp", "auth").
struct Introducer {
  std::string type;
  std::string addr;
  std::string cert;
  std::string fqdn;
  bool kcp = false;
  std::string auth;

  // Empty when the record may be written out; otherwise the first rule it breaks: the type,
  // one colon in the address, a certificate of 70 bytes, a domain name with a dot (or
  // "localhost"). An empty auth passes (the caller may warn about it).
  text::Error validate() const;
};

// A record's invite code, made up to its token once, for all the tokens of a run: a copy, so
// later changes to the record do not reach it.
class InviteCodePrefix {
 public:
  explicit InviteCodePrefix(const Introducer& record);
  // "<type>://<addr>/?cert=<cert>&fqdn=<fqdn>&kcp=<1|0>&auth=<auth>", with cert, fqdn and
  // auth query-escaped and type and addr as they are. Checks nothing.
  std::string url(std::string_view auth) const;

 private:
  std::string prefix_;  // "<type>://<addr>/?cert=...&kcp=<1|0>&auth="
};

// The record held by a parameter file's bytes: the first YAML document's top-level mapping,
// unknown keys ignored, missing ones left empty (false for kcp). Fails with the decoder's
// "yaml: ..." error; nothing is validated.
std::expected<Introducer, text::Error> decodeIntroducer(std::string_view fileBytes);

}  // namespace introducer
