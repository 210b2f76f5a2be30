// One value of the facts document: null, boolean, integer, decimal number,
// text, list or object. Integers and decimals stay apart (a rule sees 3 and
// 3.0 written differently), and object members keep the order in which the
// parser set them, which is the order of the facts schema. A list may be
// shared between several values (see share): it is read in place and copied
// on the first change through one of them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace engine {

class Fact;
using FactList = std::vector<Fact>;
using FactMember = std::pair<std::string, Fact>;
using FactObject = std::vector<FactMember>;

class Fact {
 public:
  using SharedList = std::shared_ptr<const FactList>;
  using Storage = std::variant<std::monostate, bool, int64_t, double, std::string, FactList, FactObject, SharedList>;

  Fact() = default;
  Fact(std::nullptr_t) {}
  Fact(bool v) : v_(v) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
  Fact(I v) : v_(static_cast<int64_t>(v)) {}
  Fact(double v) : v_(v) {}
  Fact(std::string v) : v_(std::move(v)) {}
  Fact(std::string_view v) : v_(std::string(v)) {}
  Fact(const char* v) : v_(std::string(v)) {}
  Fact(FactList v) : v_(std::move(v)) {}
  Fact(FactObject v) : v_(std::move(v)) {}

  static Fact list() { return Fact(FactList{}); }
  static Fact object() { return Fact(FactObject{}); }
  // An empty object with room for this many members, for records built by the
  // thousand whose members are known: setting them then never moves the others.
  static Fact object(size_t members) {
    FactObject o;
    o.reserve(members);
    return Fact(std::move(o));
  }
  // A list of texts, the commonest list in the document.
  static Fact texts(const std::vector<std::string>& items) {
    FactList l;
    l.reserve(items.size());
    for (const auto& s : items) l.emplace_back(s);
    return Fact(std::move(l));
  }

  bool isNull() const { return std::holds_alternative<std::monostate>(v_); }
  bool isBool() const { return std::holds_alternative<bool>(v_); }
  bool isInt() const { return std::holds_alternative<int64_t>(v_); }
  bool isDouble() const { return std::holds_alternative<double>(v_); }
  bool isNumber() const { return isInt() || isDouble(); }
  bool isString() const { return std::holds_alternative<std::string>(v_); }
  bool isList() const { return std::holds_alternative<FactList>(v_) || std::holds_alternative<SharedList>(v_); }
  bool isObject() const { return std::holds_alternative<FactObject>(v_); }

  bool asBool() const { return std::get<bool>(v_); }
  int64_t asInt() const { return std::get<int64_t>(v_); }
  double asDouble() const { return std::get<double>(v_); }
  // Either kind of number as a double.
  double asNumber() const { return isInt() ? static_cast<double>(asInt()) : asDouble(); }
  const std::string& asString() const { return std::get<std::string>(v_); }
  const FactList& asList() const {
    if (const SharedList* shared = std::get_if<SharedList>(&v_)) return **shared;
    return std::get<FactList>(v_);
  }
  // A shared list is copied here first, so the change stays with this value.
  FactList& asList() {
    if (const SharedList* shared = std::get_if<SharedList>(&v_)) v_ = FactList(**shared);
    return std::get<FactList>(v_);
  }
  // Makes this list shared: copies of this value then cost a reference, not
  // the list. Threads may read a shared list at once; it is never changed in
  // place. Other values are left as they are.
  void share() {
    if (std::holds_alternative<FactList>(v_)) v_ = std::make_shared<const FactList>(std::move(std::get<FactList>(v_)));
  }
  const FactObject& asObject() const { return std::get<FactObject>(v_); }
  FactObject& asObject() { return std::get<FactObject>(v_); }
  const Storage& storage() const { return v_; }

  // Object member by key, or null when absent or when this is not an object.
  const Fact* get(std::string_view key) const {
    if (!isObject()) return nullptr;
    for (const auto& [k, v] : asObject())
      if (k == key) return &v;
    return nullptr;
  }
  // Sets a member of an object: replaces it in place, or appends it.
  Fact& set(std::string_view key, Fact value) {
    auto& obj = asObject();
    for (auto& [k, v] : obj)
      if (k == key) return v = std::move(value);
    obj.emplace_back(std::string(key), std::move(value));
    return obj.back().second;
  }
  // Appends to a list.
  Fact& push(Fact value) {
    asList().push_back(std::move(value));
    return asList().back();
  }

  // Lists compare by their items, shared or not.
  friend bool operator==(const Fact& a, const Fact& b) {
    if (a.isList() && b.isList()) return a.asList() == b.asList();
    return a.v_ == b.v_;
  }

 private:
  Storage v_;
};

}  // namespace engine
