/*
 * Turns libyaml's event stream into Node trees without recursion: parse feeds events to Builder,
 * which keeps a stack of Frames for open collections and attaches each finished node either to the
 * frame below or to the document list. Every node is charged through count before it is attached,
 * and an alias is charged at the full Extent of the subtree it copies, so the limits hold after
 * expansion. Anchors are forgotten at each document start.
 */
#include "platform/yaml.h"

#include <yaml.h>

#include <algorithm>
#include <map>
#include <optional>

namespace tw::yaml {
namespace {

// Size of a finished subtree, counted as if its aliases were expanded.
struct Extent {
  // A scalar is one node of height 0; a collection's extent grows in add as its children arrive.
  std::size_t nodes = 1;
  std::size_t textBytes = 0;
  std::size_t height = 0;  // levels of collections, this node's included
};

// What an anchor name currently refers to; a later definition of the same name replaces the
// earlier one.
struct Anchored {
  std::size_t serial = 0;  // which definition of the name this is
  std::optional<Node> node;  // empty while the node is still being built
  Extent extent;
};

// A collection being built.
struct Frame {
  Node node;
  Extent extent;
  std::optional<Node> key;  // a mapping's key waiting for its value
  std::string anchor;
  std::size_t anchorSerial = 0;
};

// libyaml's parser, released on every path.
class EventParser {
 public:
  explicit EventParser(std::string_view text) {
    ready_ = yaml_parser_initialize(&parser_) != 0;
    if (ready_) {
      yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    }
  }
  ~EventParser() {
    if (ready_) yaml_parser_delete(&parser_);
  }
  EventParser(const EventParser&) = delete;
  EventParser& operator=(const EventParser&) = delete;

  bool ready() const { return ready_; }
  bool next(yaml_event_t* event) { return yaml_parser_parse(&parser_, event) != 0; }

  Error failure() const {
    std::string text = "yaml: ";
    if (parser_.problem_mark.line || parser_.problem_mark.column) {
      text += "line " + std::to_string(parser_.problem_mark.line + 1) + ", column " +
              std::to_string(parser_.problem_mark.column + 1) + ": ";
    }
    text += parser_.problem ? parser_.problem : "invalid document";
    if (parser_.context) text += std::string(" ") + parser_.context;
    return newError(std::move(text));
  }

 private:
  yaml_parser_t parser_{};
  bool ready_ = false;
};

class Event {
 public:
  Event() = default;
  ~Event() { yaml_event_delete(&event_); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  yaml_event_t* get() { return &event_; }
  const yaml_event_t& operator*() const { return event_; }

 private:
  yaml_event_t event_{};
};

std::string text(const yaml_char_t* chars) { return chars ? reinterpret_cast<const char*>(chars) : std::string(); }

Style styleOf(yaml_scalar_style_t style) {
  switch (style) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE: return Style::SingleQuoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE: return Style::DoubleQuoted;
    case YAML_LITERAL_SCALAR_STYLE: return Style::Literal;
    case YAML_FOLDED_SCALAR_STYLE: return Style::Folded;
    default: return Style::Plain;
  }
}

bool nullWord(std::string_view value) {
  return value.empty() || value == "~" || value == "null" || value == "Null" || value == "NULL";
}

// Builds the documents from the event stream, one event at a time.
class Builder {
 public:
  explicit Builder(const Limits& limits) : limits_(limits) {}

  // Event types not listed are accepted without effect. The document limit is checked as each
  // document starts, so with maxDocuments 64 the 65th start fails; anchors are cleared there so an
  // alias cannot reach into an earlier document.
  Error onEvent(const yaml_event_t& event) {
    switch (event.type) {
      case YAML_DOCUMENT_START_EVENT:
        if (documents_.size() >= limits_.maxDocuments) return newError("yaml: too many documents");
        anchors_.clear();
        return Error();
      case YAML_DOCUMENT_END_EVENT: return Error();
      case YAML_SCALAR_EVENT: return onScalar(event);
      case YAML_ALIAS_EVENT: return onAlias(text(event.data.alias.anchor));
      case YAML_SEQUENCE_START_EVENT:
        return open(Kind::Sequence, text(event.data.sequence_start.tag), text(event.data.sequence_start.anchor));
      case YAML_MAPPING_START_EVENT:
        return open(Kind::Mapping, text(event.data.mapping_start.tag), text(event.data.mapping_start.anchor));
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: return close();
      default: return Error();
    }
  }

  std::vector<Node>& documents() { return documents_; }

 private:
  // Adds to stream-wide totals, then checks each limit. For depth it adds the subtree's height to
  // the open frames, so an alias of a two-level collection under 63 open frames gives 65, which is
  // over 64.
  Error count(const Extent& extent) {
    nodes_ += extent.nodes;
    textBytes_ += extent.textBytes;
    if (nodes_ > limits_.maxNodes) return newError("yaml: too many nodes");
    if (textBytes_ > limits_.maxTextBytes) return newError("yaml: too much text");
    if (stack_.size() + extent.height > limits_.maxDepth) return newError("yaml: nested too deeply");
    return Error();
  }

  // Only a plain untagged null word becomes Kind::Null: untagged quoted and block scalars are
  // tagged "!", so a quoted "null" stays a Scalar, as does any scalar with an explicit tag.
  Error onScalar(const yaml_event_t& event) {
    const auto& s = event.data.scalar;
    Node node;
    node.value.assign(reinterpret_cast<const char*>(s.value), s.length);
    node.style = styleOf(s.style);
    if (s.tag) {
      node.tag = text(s.tag);
    } else {
      node.tag = node.style == Style::Plain ? "?" : "!";
    }
    node.kind = node.tag == "?" && nullWord(node.value) ? Kind::Null : Kind::Scalar;
    Extent extent{1, node.value.size(), 0};
    if (Error err = count(extent)) return err;
    std::string anchor = text(s.anchor);
    if (!anchor.empty()) anchors_[anchor] = Anchored{++serial_, node, extent};
    return add(std::move(node), extent);
  }

  // A registered anchor with no node belongs to a collection that is still open, as in `&x [*x]`.
  // Otherwise the alias is charged the whole recorded extent and added as a copy.
  Error onAlias(const std::string& name) {
    auto it = anchors_.find(name);
    if (it == anchors_.end()) return newError("yaml: unknown anchor \"" + name + "\"");
    if (!it->second.node) return newError("yaml: anchor \"" + name + "\" is used inside its own node");
    if (Error err = count(it->second.extent)) return err;
    return add(Node(*it->second.node), it->second.extent);
  }

  // Only the collection's own node is counted here; its children are counted as they arrive. The
  // anchor is registered at once with no node, so an alias to it from inside the collection is
  // refused.
  Error open(Kind kind, std::string tag, std::string anchor) {
    if (stack_.size() + 1 > limits_.maxDepth) return newError("yaml: nested too deeply");
    if (Error err = count(Extent{1, 0, 0})) return err;
    Frame frame;
    frame.extent.height = 1;
    frame.node.kind = kind;
    frame.node.tag = tag.empty() ? "?" : std::move(tag);
    if (!anchor.empty()) {
      frame.anchorSerial = ++serial_;
      anchors_[anchor] = Anchored{frame.anchorSerial, std::nullopt, Extent{}};
      frame.anchor = std::move(anchor);
    }
    stack_.push_back(std::move(frame));
    return Error();
  }

  // The serial check covers a name reused inside the collection: in `&x [&x 1, *x]` the inner
  // scalar takes serial 2, so closing the outer collection (serial 1) leaves x pointing at the
  // scalar.
  Error close() {
    if (stack_.empty()) return newError("yaml: unbalanced collection");
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    if (!frame.anchor.empty()) {
      auto it = anchors_.find(frame.anchor);
      if (it != anchors_.end() && it->second.serial == frame.anchorSerial) {
        it->second.node = frame.node;
        it->second.extent = frame.extent;
      }
    }
    return add(std::move(frame.node), frame.extent);
  }

  // With no open frame the node is a whole document. In a mapping, nodes alternate: the first
  // becomes the pending key, and the next pairs with it into an Entry.
  Error add(Node node, const Extent& extent) {
    if (stack_.empty()) {
      documents_.push_back(std::move(node));
      return Error();
    }
    Frame& parent = stack_.back();
    parent.extent.nodes += extent.nodes;
    parent.extent.textBytes += extent.textBytes;
    parent.extent.height = std::max(parent.extent.height, extent.height + 1);
    if (parent.node.kind == Kind::Sequence) {
      parent.node.items.push_back(std::move(node));
    } else if (!parent.key) {
      parent.key = std::move(node);
    } else {
      parent.node.entries.push_back(Entry{std::move(*parent.key), std::move(node)});
      parent.key.reset();
    }
    return Error();
  }

  const Limits& limits_;
  std::vector<Node> documents_;
  std::vector<Frame> stack_;
  std::map<std::string, Anchored, std::less<>> anchors_;
  std::size_t serial_ = 0;
  std::size_t nodes_ = 0;
  std::size_t textBytes_ = 0;
};

// The size limit is applied before libyaml sees the input. With firstOnly the loop stops right
// after the first document ends, so errors later in the stream are never reached.
Expected<std::vector<Node>> parse(std::string_view input, const Limits& limits, bool firstOnly) {
  if (input.size() > limits.maxInputBytes) return newError("yaml: document too large");
  EventParser parser(input);
  if (!parser.ready()) return newError("yaml: cannot start the parser");
  Builder builder(limits);
  for (;;) {
    Event event;
    if (!parser.next(event.get())) return parser.failure();
    if ((*event).type == YAML_STREAM_END_EVENT) break;
    if (Error err = builder.onEvent(*event)) return err;
    if (firstOnly && (*event).type == YAML_DOCUMENT_END_EVENT) break;
  }
  return std::move(builder.documents());
}

}  // namespace

// For 100 input bytes this gives maxNodes 264 and maxTextBytes 364; the depth and document limits
// keep their defaults.
Limits limitsForInput(std::size_t inputBytes) {
  Limits limits;
  limits.maxInputBytes = inputBytes;
  limits.maxNodes = 2 * inputBytes + 64;
  limits.maxTextBytes = 3 * inputBytes + 64;
  return limits;
}

Expected<std::vector<Node>> parseAll(std::string_view text, const Limits& limits) {
  return parse(text, limits, false);
}

// An empty stream yields a default Node of Kind::Null, tagged "?".
Expected<Node> parseFirst(std::string_view text, const Limits& limits) {
  auto documents = parse(text, limits, true);
  if (!documents) return documents.error();
  if (documents->empty()) {
    Node empty;
    empty.tag = "?";
    return empty;
  }
  return std::move(documents->front());
}

}  // namespace tw::yaml
