#include "cmd/utils.h"

#include "text/format.h"

namespace cmd {

Error InviteToken::Validate() const {
  if (Key.empty()) return Error("Invite Token is empty");
  if (Key.find(' ') != std::string::npos) return Error("Invite Token contains space");
  if (Buckets.empty()) return Error("The Invite Token does not have bucket assigned");
  for (const std::string& bucket : Buckets)
    if (bucket.find(' ') != std::string::npos)
      return text::errorf("Invite Bucket should not contain spaces (%q)", bucket);
  return {};
}

void splitBuckets(std::string_view text, std::vector<std::string>& out) {
  std::size_t names = 1;
  for (char c : text) names += c == ',';
  out.reserve(out.size() + names);
  for (;;) {
    const std::size_t comma = text.find(',');
    out.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace cmd
