// JSON parsing on nlohmann-json's SAX interface, kept to this one file.
#include <nlohmann/json.hpp>

#include "platform/format.h"
#include "platform/json.h"
#include "platform/json_limits.h"

namespace tw::json {
namespace {

class Builder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return put(Value()); }
  bool boolean(bool b) override { return put(Value(b)); }
  bool number_integer(number_integer_t i) override { return put(Value(static_cast<long long>(i))); }
  bool number_unsigned(number_unsigned_t u) override { return put(Value(static_cast<unsigned long long>(u))); }
  bool number_float(number_float_t d, const string_t&) override { return put(Value(static_cast<double>(d))); }
  bool string(string_t& s) override { return put(Value(std::move(s))); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Value::object()); }
  bool key(string_t& k) override {
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    position_ = position;
    return false;
  }

  Value take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    Value value;
    std::string key;
  };

  bool open(Value container) {
    if (stack_.size() >= maxNestingDepth) {
      error_ = "exceeded max depth";
      return false;
    }
    stack_.push_back(Frame{std::move(container), {}});
    return true;
  }

  bool put(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& top = stack_.back();
    if (top.value.isArray()) top.value.push(std::move(v));
    else top.value.set(std::move(top.key), std::move(v));
    return true;
  }

  bool close() {
    Value done = std::move(stack_.back().value);
    stack_.pop_back();
    return put(std::move(done));
  }

  std::vector<Frame> stack_;
  Value root_;
  std::string error_;
  std::size_t position_ = 0;
};

}  // namespace

Expected<Value> parse(std::string_view text) {
  // nlohmann's lexer takes a NUL byte for the end of the input, which would
  // accept whatever follows it. A raw NUL is never valid JSON (inside a
  // string it must be escaped), so it is refused here wherever it stands.
  if (size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return errorf("invalid JSON: NUL byte at offset %d", nul);
  }
  Builder builder;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& e) {
    return errorf("invalid JSON: %s", e.what());
  }
  if (!ok) {
    std::string detail = builder.error();
    if (detail.empty()) detail = "unexpected end of JSON input";
    return errorf("invalid JSON: %s", detail);
  }
  return builder.take();
}

}  // namespace tw::json
