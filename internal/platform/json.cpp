#include "platform/json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "platform/utf8.h"

namespace tw::json {

Value::Value(const std::vector<std::string>& list) : kind_(Kind::Array) {
  items_.reserve(list.size());
  for (const auto& s : list) items_.emplace_back(s);
}

Value Value::scalarCopy() const {
  Value v;
  v.kind_ = kind_;
  v.b_ = b_;
  v.i_ = i_;
  v.u_ = u_;
  v.d_ = d_;
  v.s_ = s_;
  return v;
}

// Level by level: every container copied gets its children's scalar parts
// at once (its vectors are sized first, so the addresses taken of them stay
// valid), and each child with children of its own waits on `pending`.
Value::Value(const Value& other) : Value(other.scalarCopy()) {
  if (!other.hasChildren()) return;
  std::vector<std::pair<const Value*, Value*>> pending{{&other, this}};
  while (!pending.empty()) {
    auto [from, to] = pending.back();
    pending.pop_back();
    to->items_.reserve(from->items_.size());
    for (const Value& item : from->items_) {
      to->items_.push_back(item.scalarCopy());
      if (item.hasChildren()) pending.emplace_back(&item, &to->items_.back());
    }
    to->members_.reserve(from->members_.size());
    for (const Member& member : from->members_) {
      to->members_.emplace_back(member.first, member.second.scalarCopy());
      if (member.second.hasChildren()) pending.emplace_back(&member.second, &to->members_.back().second);
    }
  }
}

Value& Value::operator=(const Value& other) {
  if (this != &other) *this = Value(other);
  return *this;
}

// Through a temporary, so that `other` may be a part of this value.
Value& Value::operator=(Value&& other) noexcept {
  Value taken(std::move(other));
  std::swap(kind_, taken.kind_);
  std::swap(b_, taken.b_);
  std::swap(i_, taken.i_);
  std::swap(u_, taken.u_);
  std::swap(d_, taken.d_);
  s_.swap(taken.s_);
  items_.swap(taken.items_);
  members_.swap(taken.members_);
  return *this;
}

Value* Value::lastSlot() {
  if (!items_.empty()) return &items_.back();
  if (!members_.empty()) return &members_.back().second;
  return nullptr;
}

void Value::dropLastSlot() {
  if (!items_.empty()) items_.pop_back();
  else members_.pop_back();
}

// No depth of nesting recurses, and nothing is allocated (a destructor that
// allocates cannot fail cleanly): the values still to be taken apart are
// kept in a chain threaded through the values themselves. A value with
// children of its own is taken out of its parent's last place, and the
// parent, with the chain so far in that place, becomes the chain's head.
// Items go before members, so the chain sits in the last item of a value
// that still has items, else in its last member.
Value::~Value() {
  if (!hasChildren()) return;
  Value current;
  current.items_.swap(items_);
  current.members_.swap(members_);
  Value chain;  // no children: the chain is empty
  for (;;) {
    Value* last = current.lastSlot();
    if (last == nullptr) {
      if (!chain.hasChildren()) return;
      current = std::move(chain);
      chain = std::move(*current.lastSlot());
      current.dropLastSlot();
      continue;
    }
    if (!last->hasChildren()) {
      current.dropLastSlot();
      continue;
    }
    Value next = std::move(*last);
    *last = std::move(chain);
    chain = std::move(current);
    current = std::move(next);
  }
}

std::int64_t Value::asInt() const {
  switch (kind_) {
    case Kind::Int: return i_;
    case Kind::Uint: return static_cast<std::int64_t>(u_);
    case Kind::Double: return static_cast<std::int64_t>(d_);
    default: return 0;
  }
}

std::uint64_t Value::asUint() const {
  switch (kind_) {
    case Kind::Int: return static_cast<std::uint64_t>(i_);
    case Kind::Uint: return u_;
    case Kind::Double: return static_cast<std::uint64_t>(d_);
    default: return 0;
  }
}

double Value::asDouble() const {
  switch (kind_) {
    case Kind::Int: return static_cast<double>(i_);
    case Kind::Uint: return static_cast<double>(u_);
    case Kind::Double: return d_;
    default: return 0;
  }
}

bool Value::isIntegral() const {
  if (kind_ == Kind::Int) return true;
  if (kind_ == Kind::Uint) return u_ <= static_cast<std::uint64_t>(INT64_MAX);
  if (kind_ == Kind::Double) return std::isfinite(d_) && std::floor(d_) == d_ && std::fabs(d_) < 9.2e18;
  return false;
}

Value& Value::push(Value v) {
  kind_ = Kind::Array;
  items_.push_back(std::move(v));
  return items_.back();
}

Value& Value::set(std::string key, Value v) {
  kind_ = Kind::Object;
  for (auto& m : members_) {
    if (m.first == key) {
      m.second = std::move(v);
      return m.second;
    }
  }
  members_.emplace_back(std::move(key), std::move(v));
  return members_.back().second;
}

const Value* Value::find(std::string_view key) const {
  for (const auto& m : members_)
    if (m.first == key) return &m.second;
  return nullptr;
}

Value* Value::find(std::string_view key) {
  for (auto& m : members_)
    if (m.first == key) return &m.second;
  return nullptr;
}

namespace {

void encodeString(std::string& out, std::string_view s, bool escapeHTML) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      bool html = escapeHTML && (c == '<' || c == '>' || c == '&');
      if (c >= 0x20 && c != '"' && c != '\\' && !html) {
        out += static_cast<char>(c);
      } else {
        switch (c) {
          case '"': out += "\\\""; break;
          case '\\': out += "\\\\"; break;
          case '\b': out += "\\b"; break;
          case '\f': out += "\\f"; break;
          case '\n': out += "\\n"; break;
          case '\r': out += "\\r"; break;
          case '\t': out += "\\t"; break;
          default:
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
      }
      ++i;
      continue;
    }
    char32_t r;
    size_t size;
    if (!utf8Decode(s.substr(i), r, size)) {
      out += "\\ufffd";
      i += 1;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, size));
    }
    i += size;
  }
  out += '"';
}

void encodeDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(d);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string text(buf, res.ptr);
    // An exponent is written without a leading zero: e-07 becomes e-7.
    size_t e = text.find('e');
    if (e != std::string::npos && e + 2 < text.size() && text[e + 2] == '0' && text.size() - e == 4) {
      text.erase(e + 2, 1);
    }
    out += text;
    return;
  }
  // The shortest digits that read back, padded with zeros
  // (12345678901234567000), where a fixed to_chars would print the exact
  // binary value (12345678901234567168).
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e))
    if (c != '.') digits += c;
  long point = std::strtol(std::string(text.substr(e + 1)).c_str(), nullptr, 10) + 1;
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(point));
    out += '.';
    out += digits.substr(static_cast<size_t>(point));
  }
}

void newline(std::string& out, const EncodeOptions& o, int depth) {
  if (!o.indent) return;
  out += '\n';
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

// Writes a scalar or an empty container whole; a container with children
// gets its opening bracket, and its frame goes on `open`.
struct encodeFrame {
  const Value* container;
  size_t next;  // the index of the child to write next
};

void encodeStart(std::string& out, const Value& v, const EncodeOptions& o, std::vector<encodeFrame>& open) {
  switch (v.kind()) {
    case Value::Kind::Null: out += "null"; break;
    case Value::Kind::Bool: out += v.asBool() ? "true" : "false"; break;
    case Value::Kind::Int: out += std::to_string(v.asInt()); break;
    case Value::Kind::Uint: out += std::to_string(v.asUint()); break;
    case Value::Kind::Double: encodeDouble(out, v.asDouble()); break;
    case Value::Kind::String: encodeString(out, v.asString(), o.escapeHTML); break;
    case Value::Kind::Array:
    case Value::Kind::Object: {
      const bool isArray = v.isArray();
      if (v.size() == 0) {
        out += isArray ? "[]" : "{}";
      } else {
        out += isArray ? '[' : '{';
        open.push_back({&v, 0});
      }
      break;
    }
  }
}

// The open containers are kept on a stack of their own, so the depth of a
// document costs no stack of the thread.
void encodeValue(std::string& out, const Value& root, const EncodeOptions& o) {
  std::vector<encodeFrame> open;
  encodeStart(out, root, o, open);
  while (!open.empty()) {
    encodeFrame& frame = open.back();
    const int depth = static_cast<int>(open.size());  // the children's
    const bool isArray = frame.container->isArray();
    if (frame.next == frame.container->size()) {
      newline(out, o, depth - 1);
      out += isArray ? ']' : '}';
      open.pop_back();
      continue;
    }
    if (frame.next > 0) out += ',';
    newline(out, o, depth);
    const Value* child;
    if (isArray) {
      child = &frame.container->items()[frame.next];
    } else {
      const auto& [key, member] = frame.container->members()[frame.next];
      encodeString(out, key, o.escapeHTML);
      out += o.indent ? ": " : ":";
      child = &member;
    }
    ++frame.next;
    encodeStart(out, *child, o, open);  // may grow `open`: `frame` is not used after it
  }
}

}  // namespace

std::string encode(const Value& v, const EncodeOptions& options) {
  std::string out;
  encodeValue(out, v, options);
  if (options.trailingNewline) out += '\n';
  return out;
}

}  // namespace tw::json
