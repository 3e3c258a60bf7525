#pragma once
// Builds a parsed JSON document from the parser's events while keeping an estimate of the memory
// it takes, and stops the parse once that estimate passes a budget: a small text of many tiny
// values (an 8 MiB entry of empty objects, or of arrays nested millions deep) would otherwise take
// dozens of times its size.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace kel::cli {

class BoundedJsonBuilder {
 public:
  using json = nlohmann::json;

  // Builds into root, within max_bytes of estimated memory.
  BoundedJsonBuilder(json& root, uint64_t max_bytes) : root_(root), max_bytes_(max_bytes) {}

  // True when the parse stopped because the document would have passed the budget.
  bool over_budget() const { return over_budget_; }

  // The parser's events; false stops the parse.
  bool null() { return add(json(nullptr), kValueBytes); }
  bool boolean(bool value) { return add(json(value), kValueBytes); }
  bool number_integer(json::number_integer_t value) { return add(json(value), kValueBytes); }
  bool number_unsigned(json::number_unsigned_t value) { return add(json(value), kValueBytes); }
  bool number_float(json::number_float_t value, const json::string_t&) { return add(json(value), kValueBytes); }
  bool string(json::string_t& value) {
    const uint64_t bytes = kValueBytes + kStringBytes + value.size();
    return add(json(std::move(value)), bytes);
  }
  bool binary(json::binary_t& value) {
    const uint64_t bytes = kValueBytes + kStringBytes + value.size();
    return add(json(std::move(value)), bytes);
  }
  bool start_object(std::size_t) { return open(json::object(), kValueBytes + kObjectBytes); }
  bool key(json::string_t& name) {
    if (!charge(kMemberBytes + name.size())) return false;
    member_ = &(*open_.back())[name];
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(json::array(), kValueBytes + kArrayBytes); }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  // Estimates of what the document's parts take, allocator overhead included: a value in its
  // parent (with the room a growing array keeps), a string's own storage, an array's and an
  // object's containers, an object member's node with its key, and a level of the open-value stack.
  static constexpr uint64_t kValueBytes = 32;
  static constexpr uint64_t kStringBytes = 48;
  static constexpr uint64_t kArrayBytes = 48;
  static constexpr uint64_t kObjectBytes = 64;
  static constexpr uint64_t kMemberBytes = 96;
  static constexpr uint64_t kLevelBytes = 8;

  bool charge(uint64_t bytes) {
    used_ += bytes;
    if (used_ <= max_bytes_) return true;
    over_budget_ = true;
    return false;
  }
  // Puts value where the parse stands: the root, the next element of the open array, or the
  // member whose key came last.
  json* place(json&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    *member_ = std::move(value);
    return member_;
  }
  bool add(json&& value, uint64_t bytes) {
    if (!charge(bytes)) return false;
    place(std::move(value));
    return true;
  }
  bool open(json&& container, uint64_t bytes) {
    if (!charge(bytes + kLevelBytes)) return false;
    open_.push_back(place(std::move(container)));
    return true;
  }

  json& root_;
  uint64_t max_bytes_;
  uint64_t used_ = 0;
  bool over_budget_ = false;
  std::vector<json*> open_;  // the arrays and objects not yet closed, innermost last
  json* member_ = nullptr;   // the value of the member whose key came last
};

}  // namespace kel::cli
