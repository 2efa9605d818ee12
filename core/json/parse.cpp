/*
 * Turns JSON text into an nlohmann value through a SAX handler that builds the tree itself, so it
 * can refuse nesting past a limit and note which keys an object repeated. The located parse also
 * notes the byte where each value ends. It feeds the parser through a counting iterator whose byte
 * count the end notes read after every token; object members are keyed as soon as they are read,
 * and array elements when their array closes. A failed parse returns the builder's first error,
 * with a line and column in the located form. nests_deeper_than checks the depth of a value
 * already built.
 */
#include "core/json/parse.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>

namespace corvex::json {

namespace {

// Where the parser is in the text: a pointer walk over the bytes that keeps the count of bytes
// read where the builder can see it.
class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // `read` is shared with EndNotes and always holds how many bytes lie before `p_`, so the builder
  // can see how far the parser has got.
  CountingIterator(const char* p, const char* base, std::size_t* read) : p_(p), base_(base), read_(read) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    *read_ = static_cast<std::size_t>(p_ - base_);
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  // Only the position is compared, which is all the parser needs to find the end; C++20 derives
  // `!=` from this.
  bool operator==(const CountingIterator& o) const { return p_ == o.p_; }

 private:
  const char* p_;
  const char* base_;
  std::size_t* read_;
};

// Where the values end, noted as they are built (see ParsedJson::ends).
struct EndNotes {
  std::string_view text;
  std::size_t read = 0;  // bytes the parser has taken so far
  std::unordered_map<const void*, std::size_t>* ends = nullptr;
  // The scalars of each open array by index, noted once the array is whole and its elements
  // stay where they are.
  std::vector<std::vector<std::pair<std::size_t, std::size_t>>> open_arrays;
  // Set only when the whole text is one scalar, which has no container to be keyed under.
  std::optional<std::size_t> root_scalar;

  // The last byte of the token just read. A number or a literal is known to end only when the
  // byte after it has been read, which is not part of it.
  std::size_t last_byte(bool looked_ahead) const {
    std::size_t end = read;
    // Example: after 4 bytes of `[12,3]` the last one read is the comma, which is not part of a
    // number, so `end` drops to 3 and the result is 2, the `2`. When a number ends the text, its
    // own last digit is the last byte read, so nothing is taken off.
    if (looked_ahead && end > 0 && end <= text.size()) {
      const char c = text[end - 1];
      const bool part = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                        c == '+' || c == '-';
      if (!part) --end;
    }
    // Nothing read yet gives 0 rather than wrapping below zero.
    return end > 0 ? end - 1 : 0;
  }
};

// SAX handler that builds the value itself so it can see repeated keys and the nesting depth.
class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  // `dups` is null for a plain value parse, and then a repeated key just keeps the later value;
  // `notes` is set only by the located parse.
  Builder(std::size_t max_depth, DuplicateKeys* dups, EndNotes* notes = nullptr)
      : max_depth_(max_depth), dups_(dups), notes_(notes) {}

  bool null() override { return put(nlohmann::json(nullptr), true); }
  bool boolean(bool v) override { return put(nlohmann::json(v), true); }
  bool number_integer(number_integer_t v) override { return put(nlohmann::json(v), true); }
  bool number_unsigned(number_unsigned_t v) override { return put(nlohmann::json(v), true); }
  bool number_float(number_float_t v, const string_t&) override { return put(nlohmann::json(v), true); }
  // A string ends with its closing quote, which is the last byte read, so there is no look-ahead
  // to undo.
  bool string(string_t& v) override { return put(nlohmann::json(std::move(v)), false); }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) override { return open(nlohmann::json::object()); }
  bool start_array(std::size_t) override { return open(nlohmann::json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    auto& obj = stack_.back()->get_ref<nlohmann::json::object_t&>();
    // try_emplace keeps the first entry in place; on a repeat the old value is reset to null and
    // refilled by the value that follows, so the later value wins either way.
    auto [it, inserted] = obj.try_emplace(k, nullptr);
    if (!inserted) {
      if (dups_ != nullptr) {
        // The dropped value's objects are about to be destroyed, and a new object could reuse one
        // of their storage addresses and wrongly inherit its repeats.
        forget(it->second);
        (*dups_)[&obj].push_back(k);
      }
      it->second = nullptr;  // the later value replaces the earlier one
    }
    pending_ = &it->second;
    return true;
  }

  // Only the first error is kept, here and in `fail`.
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

  // Values are only ever added to the top container, so the pointers in `stack_` to the enclosing
  // containers stay valid even when appending to the top array moves its elements.
  nlohmann::json* slot() {
    if (stack_.empty()) return &root_;
    auto* top = stack_.back();
    if (top->is_array()) {
      top->get_ref<nlohmann::json::array_t&>().emplace_back(nullptr);
      return &top->back();
    }
    // In an object the slot is the member that `key` has just made.
    return pending_;
  }

  bool put(nlohmann::json v, bool looked_ahead) {
    nlohmann::json* s = slot();
    *s = std::move(v);
    if (notes_ != nullptr) {
      // An array element can still move while its array grows, so its end is kept by index until
      // `close`.
      const std::size_t end = notes_->last_byte(looked_ahead);
      if (stack_.empty())
        notes_->root_scalar = end;
      else if (stack_.back()->is_array())
        notes_->open_arrays.back().emplace_back(stack_.back()->size() - 1, end);
      else
        (*notes_->ends)[s] = end;  // a member's value stays where its map put it
    }
    return true;
  }

  bool open(nlohmann::json container) {
    // Depth counts open containers: with max_depth 1, `[1]` parses, but `[[1]]` fails when the
    // inner array opens, because stack_ already holds one entry.
    if (stack_.size() >= max_depth_) return fail(std::string(kDepthLimitError));
    auto* s = slot();
    *s = std::move(container);
    stack_.push_back(s);
    // Each open array gets its own list, so the elements of nested arrays are not mixed up.
    if (notes_ != nullptr && s->is_array()) notes_->open_arrays.emplace_back();
    return true;
  }

  bool close() {
    nlohmann::json* done = stack_.back();
    stack_.pop_back();
    if (notes_ != nullptr) {
      // The closing bracket was the last byte read, so no look-ahead applies.
      const std::size_t end = notes_->last_byte(false);
      // Containers are keyed by their storage, not by the json value holding it, because that
      // storage keeps its address when take() moves the root out.
      if (done->is_array()) {
        auto& items = done->get_ref<nlohmann::json::array_t&>();
        for (const auto& [index, item_end] : notes_->open_arrays.back()) (*notes_->ends)[&items[index]] = item_end;
        notes_->open_arrays.pop_back();
        (*notes_->ends)[&items] = end;
      } else {
        (*notes_->ends)[&done->get_ref<nlohmann::json::object_t&>()] = end;
      }
    }
    return true;
  }

  std::size_t max_depth_;
  DuplicateKeys* dups_;
  EndNotes* notes_;
  nlohmann::json root_;
  std::vector<nlohmann::json*> stack_;
  nlohmann::json* pending_ = nullptr;
  std::string error_;
};

std::expected<nlohmann::json, std::string> run(std::string_view text, std::size_t max_depth,
                                               DuplicateKeys* dups) {
  Builder b(max_depth, dups);
  // With strict set, anything but white space after the value is an error; comments are not
  // ignored, so they fail too.
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &b, nlohmann::json::input_format_t::json,
                                      /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) return std::unexpected(b.error().empty() ? std::string("invalid JSON") : b.error());
  return b.take();
}

// nlohmann's "[json.exception.parse_error.101] parse error at line 1, column 1: " prefix, dropped
// where the place is written at the end instead.
std::string without_parser_prefix(const std::string& message) {
  if (!message.starts_with("[json.exception.")) return message;
  const auto column = message.find(", column ");
  const auto colon = column == std::string::npos ? std::string::npos : message.find(": ", column);
  if (colon != std::string::npos) return message.substr(colon + 2);
  const auto bracket = message.find("] ");
  return bracket == std::string::npos ? message : message.substr(bracket + 2);
}

}  // namespace

std::string place_in_text(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i)
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start + 1);
}

std::size_t ParsedJson::last_byte_of(const nlohmann::json* v, std::string_view text) const {
  const void* key = v;
  // Containers are looked up by their storage address, the same key that close() used.
  if (v != nullptr && v->is_object()) key = v->get_ptr<const nlohmann::json::object_t*>();
  if (v != nullptr && v->is_array()) key = v->get_ptr<const nlohmann::json::array_t*>();
  if (v != nullptr)
    if (auto it = ends.find(key); it != ends.end()) return it->second;
  // A null `v`, or one without a note, falls back to the last byte that is not white space: `{}\n`
  // gives 1.
  std::size_t end = text.size();
  while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\n' || text[end - 1] == '\r'))
    --end;
  return end > 0 ? end - 1 : 0;
}

std::expected<ParsedJson, std::string> parse_json_text_located(std::string_view text, std::size_t max_depth) {
  ParsedJson out;
  EndNotes notes;
  notes.text = text;
  notes.ends = &out.ends;
  Builder b(max_depth, &out.duplicates, &notes);
  const char* base = text.data();
  // `first` and `last` share `notes.read`, so each step of the parser is counted there.
  CountingIterator first(base, base, &notes.read);
  CountingIterator last(base + text.size(), base, &notes.read);
  if (!nlohmann::json::sax_parse(first, last, &b, nlohmann::json::input_format_t::json, /*strict=*/true,
                                 /*ignore_comments=*/false)) {
    const std::string what = b.error().empty() ? std::string("invalid JSON") : without_parser_prefix(b.error());
    // `read - 1` is the last byte the parser took, the one it stopped on.
    return std::unexpected(what + place_in_text(text, notes.read > 0 ? notes.read - 1 : 0));
  }
  out.value = b.take();
  if (notes.root_scalar) out.ends[&out.value] = *notes.root_scalar;
  return out;
}

// Repeats are noted but ends are not, so last_byte_of gives the end of the text for every value of
// this result.
std::expected<ParsedJson, std::string> parse_json_text(std::string_view text, std::size_t max_depth) {
  ParsedJson out;
  auto v = run(text, max_depth, &out.duplicates);
  if (!v) return std::unexpected(std::move(v.error()));
  out.value = std::move(*v);
  return out;
}

// No repeat notes are kept: a repeated key simply keeps the later value.
std::expected<nlohmann::json, std::string> parse_json_value(std::string_view text, std::size_t max_depth) {
  return run(text, max_depth, nullptr);
}

bool nests_deeper_than(const nlohmann::json& value, std::size_t max_depth) {
  struct Level {
    const nlohmann::json* container;
    nlohmann::json::const_iterator next;
  };
  // A scalar has no levels, so it never nests too deep, even with a limit of 0.
  if (!value.is_structured()) return false;
  std::vector<Level> open{{&value, value.cbegin()}};
  while (!open.empty()) {
    // The stack size is the current depth. With limit 1, `[[1]]` pushes the inner array, making
    // the size 2, and returns true without visiting the rest.
    if (open.size() > max_depth) return true;
    Level& top = open.back();
    if (top.next == top.container->cend()) {
      open.pop_back();
      continue;
    }
    // Object iterators yield member values, so keys never count as levels.
    const nlohmann::json& child = *top.next++;
    if (child.is_structured()) open.push_back({&child, child.cbegin()});
  }
  return false;
}

}  // namespace corvex::json
