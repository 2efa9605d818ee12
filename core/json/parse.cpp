#include "core/json/parse.h"

#include <utility>

namespace corvex::json {

namespace {

// SAX handler that builds the value itself so it can see repeated keys and the nesting depth.
class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  Builder(std::size_t max_depth, DuplicateKeys* dups) : max_depth_(max_depth), dups_(dups) {}

  bool null() override { return put(nlohmann::json(nullptr)); }
  bool boolean(bool v) override { return put(nlohmann::json(v)); }
  bool number_integer(number_integer_t v) override { return put(nlohmann::json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(nlohmann::json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(nlohmann::json(v)); }
  bool string(string_t& v) override { return put(nlohmann::json(std::move(v))); }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) override { return open(nlohmann::json::object()); }
  bool start_array(std::size_t) override { return open(nlohmann::json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    auto& obj = stack_.back()->get_ref<nlohmann::json::object_t&>();
    auto [it, inserted] = obj.try_emplace(k, nullptr);
    if (!inserted) {
      if (dups_ != nullptr) {
        forget(it->second);
        (*dups_)[&obj].push_back(k);
      }
      it->second = nullptr;  // the later value replaces the earlier one
    }
    pending_ = &it->second;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    if (error_.empty()) error_ = ex.what();
    return false;
  }

  nlohmann::json take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  bool fail(std::string msg) {
    if (error_.empty()) error_ = std::move(msg);
    return false;
  }

  // The replaced value's objects are freed; their addresses must not carry stale entries.
  void forget(const nlohmann::json& v) {
    if (v.is_object()) {
      dups_->erase(&v.get_ref<const nlohmann::json::object_t&>());
      for (const auto& [k, item] : v.items()) forget(item);
    } else if (v.is_array()) {
      for (const auto& item : v) forget(item);
    }
  }

  nlohmann::json* slot() {
    if (stack_.empty()) return &root_;
    auto* top = stack_.back();
    if (top->is_array()) {
      top->get_ref<nlohmann::json::array_t&>().emplace_back(nullptr);
      return &top->back();
    }
    return pending_;
  }

  bool put(nlohmann::json v) {
    *slot() = std::move(v);
    return true;
  }

  bool open(nlohmann::json container) {
    if (stack_.size() >= max_depth_) return fail(std::string(kDepthLimitError));
    auto* s = slot();
    *s = std::move(container);
    stack_.push_back(s);
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  std::size_t max_depth_;
  DuplicateKeys* dups_;
  nlohmann::json root_;
  std::vector<nlohmann::json*> stack_;
  nlohmann::json* pending_ = nullptr;
  std::string error_;
};

std::expected<nlohmann::json, std::string> run(std::string_view text, std::size_t max_depth,
                                               DuplicateKeys* dups) {
  Builder b(max_depth, dups);
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &b, nlohmann::json::input_format_t::json,
                                      /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) return std::unexpected(b.error().empty() ? std::string("invalid JSON") : b.error());
  return b.take();
}

}  // namespace

std::expected<ParsedJson, std::string> parse_json_text(std::string_view text, std::size_t max_depth) {
  ParsedJson out;
  auto v = run(text, max_depth, &out.duplicates);
  if (!v) return std::unexpected(std::move(v.error()));
  out.value = std::move(*v);
  return out;
}

std::expected<nlohmann::json, std::string> parse_json_value(std::string_view text, std::size_t max_depth) {
  return run(text, max_depth, nullptr);
}

bool nests_deeper_than(const nlohmann::json& value, std::size_t max_depth) {
  struct Level {
    const nlohmann::json* container;
    nlohmann::json::const_iterator next;
  };
  if (!value.is_structured()) return false;
  std::vector<Level> open{{&value, value.cbegin()}};
  while (!open.empty()) {
    if (open.size() > max_depth) return true;
    Level& top = open.back();
    if (top.next == top.container->cend()) {
      open.pop_back();
      continue;
    }
    const nlohmann::json& child = *top.next++;
    if (child.is_structured()) open.push_back({&child, child.cbegin()});
  }
  return false;
}

}  // namespace corvex::json
