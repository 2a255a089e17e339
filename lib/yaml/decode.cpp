// Decoding walks the event stream once, with an explicit depth count instead of recursion, and
// never expands an alias of a collection: a collection can only be skipped or refused, so an
// alias of one is worth only its tag. That keeps deep nesting and alias bombs linear.
#include <yaml.h>

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "yaml/events.h"
#include "yaml/resolve.h"
#include "yaml/yaml.h"

namespace yaml {

namespace {

// A node as the decoder needs it: a scalar's text and how its tag is found, or just the kind
// of a collection.
struct Node {
  Tag shape = Tag::Str;   // Seq or Map for a collection; Str for a scalar (see scalarTag())
  std::string_view tag;   // the explicit tag; empty when there is none
  std::string_view text;  // a scalar's text
  bool plain = false;     // an untagged plain scalar: its tag is resolved from its text
  bool isCollection() const noexcept { return shape == Tag::Seq || shape == Tag::Map; }

  // The scalar's tag: explicit, resolved from a plain text, or str for quoted and block text.
  Tag scalarTag() const noexcept {
    if (!tag.empty()) return tagFromName(tag);
    return plain ? resolvePlain(text) : Tag::Str;
  }
  bool isNull() const noexcept {
    if (!tag.empty()) return tagFromName(tag) == Tag::Null;
    return plain && isNullWord(text);
  }
};

// What an anchor names, kept for its aliases: the node with its own copy of the text.
struct Anchored {
  Tag shape = Tag::Str;
  std::string tag;
  std::string text;
  bool plain = false;

  Node node() const noexcept { return {shape, tag, text, plain}; }
};

// A field's value until the document has decoded cleanly. An alias's text is shared, not
// copied, so repeating an alias of a long scalar costs nothing per use.
struct Pending {
  bool set = false;
  bool flag = false;
  std::string text;
  std::shared_ptr<const Anchored> shared;
};

const char* cstr(const yaml_char_t* s) noexcept { return reinterpret_cast<const char*>(s); }

std::string_view view(const yaml_char_t* s) noexcept {
  return s ? std::string_view(cstr(s)) : std::string_view();
}

class Decoder {
 public:
  Decoder(std::string_view input, std::span<const Field> fields, std::string_view typeName)
      : parser_(input), fields_(fields), typeName_(typeName), pending_(fields.size()) {}

  text::Error run();

 private:
  text::Error next();
  text::Error skipCollection();
  text::Error decodePairs();
  // The current event's node: a scalar, an alias's target, or a collection start.
  Node node() const noexcept;
  std::optional<std::size_t> findField(const Node& key) const noexcept;
  void assign(std::size_t field, const Node& value);
  void mismatch(const Node& value, std::string_view target);
  void commit();

  Parser parser_;
  Event event_;
  std::span<const Field> fields_;
  std::string_view typeName_;
  std::vector<Pending> pending_;
  std::string mismatches_;
  int depth_ = 0;
  std::map<std::string, std::shared_ptr<const Anchored>, std::less<>> anchors_;
  // The anchored node behind the current event (an alias's target, or an anchored scalar).
  std::shared_ptr<const Anchored> current_;
};

text::Error Decoder::next() {
  current_.reset();
  if (text::Error err = parser_.next(event_)) return err;
  const yaml_event_t& e = *event_;
  const yaml_char_t* anchor = nullptr;
  switch (e.type) {
    case YAML_SEQUENCE_START_EVENT:
    case YAML_MAPPING_START_EVENT:
      if (++depth_ > maxDepth)
        return syntaxError(event_.line(), "exceeded max depth of " + std::to_string(maxDepth));
      anchor = e.type == YAML_SEQUENCE_START_EVENT ? e.data.sequence_start.anchor
                                                   : e.data.mapping_start.anchor;
      break;
    case YAML_SEQUENCE_END_EVENT:
    case YAML_MAPPING_END_EVENT:
      --depth_;
      break;
    case YAML_SCALAR_EVENT:
      anchor = e.data.scalar.anchor;
      break;
    case YAML_ALIAS_EVENT: {
      const auto found = anchors_.find(view(e.data.alias.anchor));
      if (found == anchors_.end()) return syntaxError(event_.line(), "found undefined alias");
      current_ = found->second;
      break;
    }
    default:
      break;
  }
  if (anchor) {
    // Registered at the node's start, as libyaml's own loader does; a later anchor of the
    // same name replaces this one for the aliases after it.
    const Node n = node();
    auto anchored = std::make_shared<Anchored>();
    anchored->shape = n.shape;
    anchored->tag = n.tag;
    anchored->text = n.text;
    anchored->plain = n.plain;
    current_ = anchored;
    anchors_.insert_or_assign(std::string(view(anchor)), std::move(anchored));
  }
  return {};
}

Node Decoder::node() const noexcept {
  if (current_) return current_->node();
  const yaml_event_t& e = *event_;
  Node n;
  switch (e.type) {
    case YAML_SCALAR_EVENT: {
      n.text = std::string_view(cstr(e.data.scalar.value), e.data.scalar.length);
      n.tag = view(e.data.scalar.tag);
      // libyaml marks a scalar tagged "!" as plain implicit too, but "!" makes it a str.
      n.plain = n.tag.empty() && e.data.scalar.plain_implicit;
      break;
    }
    case YAML_SEQUENCE_START_EVENT:
      n.shape = Tag::Seq;
      n.tag = view(e.data.sequence_start.tag);
      break;
    case YAML_MAPPING_START_EVENT:
      n.shape = Tag::Map;
      n.tag = view(e.data.mapping_start.tag);
      break;
    default:
      break;
  }
  if (n.tag == "!") n.tag = {};  // the non-specific tag: str, or the collection's own kind
  return n;
}

text::Error Decoder::skipCollection() {
  for (int open = 1; open > 0;) {
    if (text::Error err = next()) return err;
    switch (event_.type()) {
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT:
        ++open;
        break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        --open;
        break;
      default:
        break;
    }
  }
  return {};
}

bool startsCollection(const Event& e) noexcept {
  return e.type() == YAML_SEQUENCE_START_EVENT || e.type() == YAML_MAPPING_START_EVENT;
}

std::optional<std::size_t> Decoder::findField(const Node& key) const noexcept {
  const std::string_view name = key.isNull() ? std::string_view() : key.text;
  for (std::size_t i = 0; i < fields_.size(); ++i)
    if (fields_[i].key == name) return i;
  return std::nullopt;
}

text::Error Decoder::decodePairs() {
  for (;;) {
    if (text::Error err = next()) return err;
    if (event_.type() == YAML_MAPPING_END_EVENT) return {};

    std::optional<std::size_t> field;
    const Node key = node();
    if (key.isCollection()) {
      mismatch(key, "string");
      if (startsCollection(event_))
        if (text::Error err = skipCollection()) return err;
    } else {
      field = findField(key);
    }

    if (text::Error err = next()) return err;
    if (field) assign(*field, node());
    if (startsCollection(event_))
      if (text::Error err = skipCollection()) return err;
  }
}

void Decoder::assign(std::size_t field, const Node& value) {
  Pending& p = pending_[field];
  if (std::holds_alternative<std::string*>(fields_[field].target)) {
    if (value.isCollection()) return mismatch(value, "string");
    p.set = true;
    p.text.clear();
    p.shared.reset();
    if (value.isNull()) return;
    if (current_)
      p.shared = current_;
    else
      p.text.assign(value.text);
    return;
  }
  if (value.isCollection()) return mismatch(value, "bool");
  if (value.isNull()) {
    p.set = true;
    p.flag = false;
    return;
  }
  const std::optional<bool> word =
      value.scalarTag() == Tag::Bool ? boolWord(value.text) : std::nullopt;
  if (!word) return mismatch(value, "bool");
  p.set = true;
  p.flag = *word;
}

void Decoder::mismatch(const Node& value, std::string_view target) {
  std::string& m = mismatches_;
  m.append("\n  line ").append(std::to_string(event_.line())).append(": cannot unmarshal ");
  if (!value.tag.empty()) {
    appendShortTag(m, value.tag);
  } else {
    m += "!!";
    m += tagName(value.isCollection() ? value.shape : value.scalarTag());
  }
  if (!value.isCollection()) {
    m += " `";
    if (value.text.size() > 10)
      m.append(value.text.substr(0, 7)).append("...");
    else
      m += value.text;
    m += '`';
  }
  m.append(" into ").append(target);
}

void Decoder::commit() {
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    Pending& p = pending_[i];
    if (!p.set) continue;
    if (auto* const* out = std::get_if<std::string*>(&fields_[i].target)) {
      if (p.shared)
        **out = p.shared->text;
      else
        **out = std::move(p.text);
    } else {
      *std::get<bool*>(fields_[i].target) = p.flag;
    }
  }
}

text::Error Decoder::run() {
  if (text::Error err = next()) return err;  // the stream's start
  if (text::Error err = next()) return err;
  if (event_.type() == YAML_STREAM_END_EVENT) return {};  // no document at all
  if (text::Error err = next()) return err;               // the first document's root node
  switch (event_.type()) {
    case YAML_MAPPING_START_EVENT:
      if (text::Error err = decodePairs()) return err;
      break;
    case YAML_SEQUENCE_START_EVENT:
      mismatch(node(), typeName_);
      if (text::Error err = skipCollection()) return err;
      break;
    default:
      if (const Node root = node(); !root.isNull()) mismatch(root, typeName_);
      break;
  }
  // Read through the document's end so that a syntax error inside it is still found; the
  // documents after it are never looked at.
  if (text::Error err = next()) return err;
  if (!mismatches_.empty()) return text::Error("yaml: unmarshal errors:" + mismatches_);
  commit();
  return {};
}

}  // namespace

text::Error decodeMapping(std::string_view input, std::span<const Field> fields,
                          std::string_view typeName) {
  Decoder decoder(input, fields, typeName);
  return decoder.run();
}

}  // namespace yaml
