// Feeds arbitrary bytes to the YAML decoder with the fields of an invite-code parameter file.
// Any input must give a record or an error text, never a crash, a hang or a leak.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "yaml/yaml.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string type, addr, cert, fqdn, auth;
  bool kcp = false;
  const yaml::Field fields[] = {{"type", type}, {"addr", addr}, {"cert", cert},
                                {"fqdn", fqdn}, {"kcp", kcp},   {"auth", auth}};
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const text::Error err = yaml::decodeMapping(input, fields, "introducer.Introducer");
  // Every failure is one of the decoder's own texts, and a failure writes no field.
  if (err && (!err.text().starts_with("yaml: ") || !type.empty() || !addr.empty() ||
              !cert.empty() || !fqdn.empty() || !auth.empty() || kcp))
    std::abort();
  return 0;
}
