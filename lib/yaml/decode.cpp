// Decoding walks the event stream once and reads each collection once, as its events go by:
// the top-level mapping into the fields, an anchored collection into a record of what merging
// it gives, anything else only for the anchors inside it. An alias never replays its anchor's
// events: an alias of a scalar shares the scalar's text and an alias of a collection its
// record, so alias bombs stay linear, merged or not. The recursion over nested collections is
// bounded by maxDepth.
#include <yaml.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include "yaml/events.h"
#include "yaml/resolve.h"
#include "yaml/yaml.h"

namespace yaml {

namespace {

constexpr std::string_view mergeTag = "tag:yaml.org,2002:merge";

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
  // The YAML 1.1 merge key: a plain "<<", or one tagged !!merge.
  bool isMergeKey() const noexcept {
    return !isCollection() && text == "<<" && (tag.empty() ? plain : tag == mergeTag);
  }
};

// One type mismatch, kept until the document has been read.
struct Mismatch {
  std::size_t order;  // the event it was found at: the report is in file order
  std::string text;   // "\n  line N: cannot unmarshal ..."
};

struct Anchored;

// A field's value as one mapping gives it: the value of the key's last occurrence, and the
// mismatches of all its occurrences. An alias's text is shared, not copied, so repeating an
// alias of a long scalar costs nothing per use.
struct Pending {
  bool set = false;
  bool flag = false;
  std::string text;
  std::shared_ptr<const Anchored> shared;
  std::vector<Mismatch> mismatches;
};

// The mismatches that merging a node reports whichever fields it gives (those of merged values
// that are no mappings), with those of the nodes it merges. Shared, since a node may be merged
// many times.
struct Errors {
  std::vector<Mismatch> own;
  std::vector<std::shared_ptr<const Errors>> merged;
};

// What merging a mapping, or a sequence of mappings, gives: for each field the value it
// writes, or null when it has no such key.
struct Record {
  std::vector<std::shared_ptr<const Pending>> fields;
  std::shared_ptr<const Errors> errors;
};

// What an anchor names, kept for its aliases: the node with its own copy of the text, and for
// a collection its record once the collection has been read (null until then, and when
// merging it gives nothing).
struct Anchored {
  Tag shape = Tag::Str;
  std::string tag;
  std::string text;
  bool plain = false;
  std::shared_ptr<const Record> record;

  Node node() const noexcept { return {shape, tag, text, plain}; }
};

// A mapping, or a sequence of mappings to merge, as it is read into a record. Its own keys
// win over the merged ones wherever they stand; among merged mappings, a later merge key wins
// over an earlier one (as a key given twice takes its later value), and within one sequence
// the first mapping that has a key wins.
class Builder {
 public:
  Builder(std::size_t fields, bool laterMergesWin)
      : own_(fields), merged_(fields), laterMergesWin_(laterMergesWin) {}

  Pending& field(std::size_t i) {
    if (!own_[i]) own_[i].emplace();
    return *own_[i];
  }
  void add(Mismatch m) { mismatches_.push_back(std::move(m)); }
  void merge(const std::shared_ptr<const Record>& record) {
    if (!record) return;
    for (std::size_t i = 0; i < merged_.size(); ++i)
      if (record->fields[i] && (laterMergesWin_ || !merged_[i])) merged_[i] = record->fields[i];
    if (record->errors && (mergedErrors_.empty() || mergedErrors_.back() != record->errors))
      mergedErrors_.push_back(record->errors);
  }
  // The record, or null when it gives nothing.
  std::shared_ptr<const Record> finish() && {
    auto record = std::make_shared<Record>();
    bool any = false;
    record->fields.resize(own_.size());
    for (std::size_t i = 0; i < own_.size(); ++i) {
      if (own_[i])
        record->fields[i] = std::make_shared<const Pending>(std::move(*own_[i]));
      else
        record->fields[i] = std::move(merged_[i]);
      any = any || record->fields[i];
    }
    if (mismatches_.empty() && mergedErrors_.size() == 1) {
      record->errors = std::move(mergedErrors_.front());
    } else if (!mismatches_.empty() || !mergedErrors_.empty()) {
      auto errors = std::make_shared<Errors>();
      errors->own = std::move(mismatches_);
      errors->merged = std::move(mergedErrors_);
      record->errors = std::move(errors);
    }
    if (!any && !record->errors) return nullptr;
    return record;
  }

 private:
  std::vector<std::optional<Pending>> own_;
  std::vector<std::shared_ptr<const Pending>> merged_;
  std::vector<Mismatch> mismatches_;
  std::vector<std::shared_ptr<const Errors>> mergedErrors_;
  bool laterMergesWin_;
};

const char* cstr(const yaml_char_t* s) noexcept { return reinterpret_cast<const char*>(s); }

std::string_view view(const yaml_char_t* s) noexcept {
  return s ? std::string_view(cstr(s)) : std::string_view();
}

bool startsCollection(const Event& e) noexcept {
  return e.type() == YAML_SEQUENCE_START_EVENT || e.type() == YAML_MAPPING_START_EVENT;
}

bool endsCollection(const Event& e) noexcept {
  return e.type() == YAML_SEQUENCE_END_EVENT || e.type() == YAML_MAPPING_END_EVENT;
}

class Decoder {
 public:
  Decoder(std::string_view input, std::span<const Field> fields, std::string_view typeName)
      : parser_(input), fields_(fields), typeName_(typeName) {}

  text::Error run();

 private:
  text::Error next();
  // The current event's node: a scalar, an alias's target, or a collection start.
  Node node() const noexcept;
  // Reads the collection that starts at the current event through its end. Its record goes
  // to `record` when that is given and to its anchor when it has one; a collection that needs
  // neither is only walked through, for the anchors inside it.
  text::Error readCollection(std::shared_ptr<const Record>* record);
  text::Error readPairs(Builder& into);
  // Merges the node at the current event into `into`: a mapping, or (unless it is an element
  // of a sequence being merged) a sequence of mappings. Anything else, a null included, is a
  // mismatch against the record's type.
  text::Error merge(Builder& into, bool element);
  std::optional<std::size_t> findField(const Node& key) const noexcept;
  void assign(std::size_t field, Pending& p, const Node& value);
  Mismatch mismatch(const Node& value, std::string_view target) const;
  void commit(const Record& record);

  Parser parser_;
  Event event_;
  std::span<const Field> fields_;
  std::string_view typeName_;
  std::size_t events_ = 0;
  int depth_ = 0;
  std::map<std::string, std::shared_ptr<Anchored>, std::less<>> anchors_;
  // The anchored node behind the current event (an alias's target, or an anchored node).
  std::shared_ptr<const Anchored> current_;
  // The anchor that the current event defines, if any.
  std::shared_ptr<Anchored> defined_;
};

text::Error Decoder::next() {
  current_.reset();
  defined_.reset();
  if (text::Error err = parser_.next(event_)) return err;
  ++events_;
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
    defined_ = anchored;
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

text::Error Decoder::readCollection(std::shared_ptr<const Record>* record) {
  const std::shared_ptr<Anchored> anchor = std::move(defined_);
  const bool mapping = event_.type() == YAML_MAPPING_START_EVENT;
  if (!record && !anchor) {
    for (;;) {
      if (text::Error err = next()) return err;
      if (endsCollection(event_)) return {};
      if (startsCollection(event_))
        if (text::Error err = readCollection(nullptr)) return err;
    }
  }
  Builder into(fields_.size(), mapping);
  if (mapping) {
    if (text::Error err = readPairs(into)) return err;
  } else {
    for (;;) {
      if (text::Error err = next()) return err;
      if (event_.type() == YAML_SEQUENCE_END_EVENT) break;
      if (text::Error err = merge(into, true)) return err;
    }
  }
  std::shared_ptr<const Record> read = std::move(into).finish();
  if (anchor) anchor->record = read;
  if (record) *record = std::move(read);
  return {};
}

text::Error Decoder::readPairs(Builder& into) {
  for (;;) {
    if (text::Error err = next()) return err;
    if (event_.type() == YAML_MAPPING_END_EVENT) return {};

    std::optional<std::size_t> field;
    const Node key = node();
    const bool merging = key.isMergeKey();
    if (key.isCollection()) {
      // A collection names no field: it and its value are skipped as an unknown key's are,
      // though the anchors inside it still count.
      if (startsCollection(event_))
        if (text::Error err = readCollection(nullptr)) return err;
    } else if (!merging) {
      field = findField(key);
    }

    if (text::Error err = next()) return err;
    if (merging) {
      if (text::Error err = merge(into, false)) return err;
      continue;
    }
    if (field) assign(*field, into.field(*field), node());
    if (startsCollection(event_))
      if (text::Error err = readCollection(nullptr)) return err;
  }
}

text::Error Decoder::merge(Builder& into, bool element) {
  const Node value = node();
  if (value.isCollection()) {
    if (element && value.shape == Tag::Seq) {
      into.add(mismatch(value, typeName_));
      return startsCollection(event_) ? readCollection(nullptr) : text::Error();
    }
    if (!startsCollection(event_)) {
      // An alias: what its collection gives. One still being read (an alias inside its own
      // anchor) has nothing to give yet.
      into.merge(current_->record);
      return {};
    }
    std::shared_ptr<const Record> read;
    text::Error err = readCollection(&read);
    into.merge(read);
    return err;
  }
  into.add(mismatch(value, typeName_));
  return {};
}

std::optional<std::size_t> Decoder::findField(const Node& key) const noexcept {
  const std::string_view name = key.isNull() ? std::string_view() : key.text;
  for (std::size_t i = 0; i < fields_.size(); ++i)
    if (fields_[i].key == name) return i;
  return std::nullopt;
}

void Decoder::assign(std::size_t field, Pending& p, const Node& value) {
  if (std::holds_alternative<std::string*>(fields_[field].target)) {
    if (value.isCollection()) return p.mismatches.push_back(mismatch(value, "string"));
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
  if (value.isCollection()) return p.mismatches.push_back(mismatch(value, "bool"));
  if (value.isNull()) {
    p.set = true;
    p.flag = false;
    return;
  }
  const std::optional<bool> word =
      value.scalarTag() == Tag::Bool ? boolWord(value.text) : std::nullopt;
  if (!word) return p.mismatches.push_back(mismatch(value, "bool"));
  p.set = true;
  p.flag = *word;
}

Mismatch Decoder::mismatch(const Node& value, std::string_view target) const {
  Mismatch out{events_, {}};
  std::string& m = out.text;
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
  return out;
}

// All the mismatches that decoding into the fields reports, in file order: those of the
// values the fields take, and those that the record carries whatever its fields.
std::string report(const Record* record, const std::vector<Mismatch>& root) {
  std::vector<const Mismatch*> found;
  for (const Mismatch& m : root) found.push_back(&m);
  if (record) {
    for (const auto& p : record->fields)
      if (p)
        for (const Mismatch& m : p->mismatches) found.push_back(&m);
    // A node merged many times is reported once.
    std::unordered_set<const Errors*> seen;
    std::vector<const Errors*> todo;
    if (record->errors) todo.push_back(record->errors.get());
    while (!todo.empty()) {
      const Errors* e = todo.back();
      todo.pop_back();
      if (!seen.insert(e).second) continue;
      for (const Mismatch& m : e->own) found.push_back(&m);
      for (const auto& merged : e->merged) todo.push_back(merged.get());
    }
  }
  std::sort(found.begin(), found.end(),
            [](const Mismatch* a, const Mismatch* b) { return a->order < b->order; });
  std::string out;
  for (const Mismatch* m : found) out += m->text;
  return out;
}

void Decoder::commit(const Record& record) {
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    const Pending* p = record.fields[i].get();
    if (!p || !p->set) continue;
    if (auto* const* out = std::get_if<std::string*>(&fields_[i].target))
      **out = p->shared ? p->shared->text : p->text;
    else
      *std::get<bool*>(fields_[i].target) = p->flag;
  }
}

text::Error Decoder::run() {
  if (text::Error err = next()) return err;  // the stream's start
  if (text::Error err = next()) return err;
  if (event_.type() == YAML_STREAM_END_EVENT) return {};  // no document at all
  if (text::Error err = next()) return err;               // the first document's root node
  std::shared_ptr<const Record> record;
  std::vector<Mismatch> root;
  switch (event_.type()) {
    case YAML_MAPPING_START_EVENT:
      if (text::Error err = readCollection(&record)) return err;
      break;
    case YAML_SEQUENCE_START_EVENT:
      root.push_back(mismatch(node(), typeName_));
      if (text::Error err = readCollection(nullptr)) return err;
      break;
    default:
      if (const Node n = node(); !n.isNull()) root.push_back(mismatch(n, typeName_));
      break;
  }
  // Read through the document's end so that a syntax error inside it is still found; the
  // documents after it are never looked at.
  if (text::Error err = next()) return err;
  if (std::string mismatches = report(record.get(), root); !mismatches.empty())
    return text::Error("yaml: unmarshal errors:" + mismatches);
  if (record) commit(*record);
  return {};
}

}  // namespace

text::Error decodeMapping(std::string_view input, std::span<const Field> fields,
                          std::string_view typeName) {
  Decoder decoder(input, fields, typeName);
  return decoder.run();
}

}  // namespace yaml
