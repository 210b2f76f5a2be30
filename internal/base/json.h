// The one JSON codec of the program. Each record is described once, by a
// static json_fields() listing its keys in order, and both directions come
// from that description:
//
//   struct Result {
//     std::string ID;
//     bool OK = false;
//     std::string Message;
//     static constexpr auto json_fields() {
//       using namespace base::json;
//       return fields(field("id", &Result::ID), field("ok", &Result::OK), field("message", &Result::Message));
//     }
//   };
//   std::string text = base::json::Marshal(result);
//   base::Status st = base::json::Unmarshal(text, result);
//
// Writing: fields in declared order, table keys sorted, never-made lists and
// tables (base::Slice, base::Map) as null and made-but-empty ones as []/{},
// kOmitEmpty per field, std::optional for three-state values, < > & escaped,
// invalid UTF-8 replaced. Reading: exact key match first, then without regard
// to case; unknown keys ignored unless the read is strict; integers refuse
// fractions; base::json::Raw keeps a value's text unparsed.
#pragma once

#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/slice.h"
#include "internal/base/time.h"

namespace base::json {

// A parsed JSON value. Numbers keep their text, so nothing is lost between
// reading and writing them again; object members keep their order.
class Value {
 public:
  enum class Type { Null, Bool, Number, String, Array, Object };
  using Array = std::vector<Value>;
  using Member = std::pair<std::string, Value>;
  using Object = std::vector<Member>;

  Value() = default;
  static Value Bool(bool b);
  static Value Number(std::string text);  // text must be a JSON number
  static Value Int(int64_t n);
  static Value Uint(uint64_t n);
  static Value Double(double d);
  static Value String(std::string s);
  static Value MakeArray(Array items = {});
  static Value MakeObject(Object members = {});

  Type type() const { return type_; }
  bool isNull() const { return type_ == Type::Null; }
  bool asBool() const { return bool_; }
  // Number text or string contents.
  const std::string& text() const { return text_; }
  const Array& array() const { return array_; }
  Array& array() { return array_; }
  const Object& object() const { return object_; }
  Object& object() { return object_; }
  // Last member with this exact key, or null.
  const Value* find(std::string_view key) const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  Type type_ = Type::Null;
  bool bool_ = false;
  std::string text_;
  Array array_;
  Object object_;
};

// A value kept as its JSON text; absent (written as null) until set.
struct Raw {
  std::optional<std::string> text;
  bool empty() const { return !text || text->empty(); }
  friend bool operator==(const Raw&, const Raw&) = default;
};

struct DecodeOptions {
  // Refuse keys that the record does not describe.
  bool strict = false;
};

Result<Value> Parse(std::string_view text);

// text up to the end of its first JSON value, leading white space included,
// as a streaming decoder would read it; the whole text when no value ends in
// it. Not a validator: what it returns is parsed afterwards.
std::string_view FirstValue(std::string_view text);

// Streaming writer with Go-compatible spelling, compact or indented by two blanks.
class Writer {
 public:
  explicit Writer(bool indent = false) : indent_(indent) {}
  void Null();
  void Bool(bool b);
  void Int(int64_t n);
  void Uint(uint64_t n);
  void Double(double d);
  void NumberText(std::string_view text);
  void String(std::string_view s);
  void BeginObject();
  void Key(std::string_view key);
  void EndObject();
  void BeginArray();
  void EndArray();
  // Object members are written with their keys sorted, as any table.
  void WriteValue(const Value& v);
  // Members in the order they were read, as raw JSON keeps them.
  void WriteValueInOrder(const Value& v);
  // Raw JSON text, written compactly; text that is not JSON is written as null.
  void WriteRaw(std::string_view raw);
  std::string Take() { return std::move(out_); }
  // The text written so far; Clear starts a new document in the same memory.
  const std::string& Text() const { return out_; }
  void Clear();

 private:
  void BeforeValue();
  void Newline();
  void Close(char bracket);

  bool indent_;
  bool afterKey_ = false;
  std::vector<int> counts_;  // elements written so far in each open container
  std::string out_;
};

// Text as Go writes a JSON string, quotes included.
std::string Quote(std::string_view s);
// True when two keys are equal without regard to ASCII case.
bool EqualFold(std::string_view a, std::string_view b);
// True when a document's key names a record field without regard to case,
// as Go matches them: besides ASCII case, the Kelvin sign stands for k and
// the long s for s.
bool FieldKeyFolds(std::string_view field, std::string_view key);

// ---- record descriptions ----

enum FieldOption : unsigned { kOmitEmpty = 1 };

template <class C, class M>
struct Field {
  std::string_view key;
  M C::*member;
  unsigned options;
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view key, M C::*member, unsigned options = 0) {
  return {key, member, options};
}

template <class... F>
constexpr std::tuple<F...> fields(F... f) {
  return std::tuple<F...>(f...);
}

template <class T>
concept Described = requires { T::json_fields(); };

template <class T>
struct Codec;

struct DecodeState {
  DecodeOptions options;
  std::string path;  // key being decoded, for messages
};

Error TypeError(const Value& v, std::string_view expected, const DecodeState& st);
Error UnknownFieldError(std::string_view key);
std::string CompactRaw(const Value& v);

template <class T>
Status DecodeInto(const Value& v, T& out, DecodeState& st) {
  return Codec<T>::Decode(v, out, st);
}

template <>
struct Codec<bool> {
  static bool IsEmpty(bool v) { return !v; }
  static void Encode(Writer& w, bool v) { w.Bool(v); }
  static Status Decode(const Value& v, bool& out, DecodeState& st) {
    if (v.isNull()) return {};
    if (v.type() != Value::Type::Bool) return Fail(TypeError(v, "bool", st));
    out = v.asBool();
    return {};
  }
};

template <>
struct Codec<std::string> {
  static bool IsEmpty(const std::string& v) { return v.empty(); }
  static void Encode(Writer& w, const std::string& v) { w.String(v); }
  static Status Decode(const Value& v, std::string& out, DecodeState& st) {
    if (v.isNull()) return {};
    if (v.type() != Value::Type::String) return Fail(TypeError(v, "string", st));
    out = v.text();
    return {};
  }
};

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
struct Codec<I> {
  static bool IsEmpty(I v) { return v == 0; }
  static void Encode(Writer& w, I v) {
    if constexpr (std::is_signed_v<I>) {
      w.Int(v);
    } else {
      w.Uint(v);
    }
  }
  static Status Decode(const Value& v, I& out, DecodeState& st) {
    if (v.isNull()) return {};
    if (v.type() != Value::Type::Number) return Fail(TypeError(v, "integer", st));
    const std::string& t = v.text();
    I parsed{};
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), parsed);
    if (ec != std::errc() || end != t.data() + t.size()) return Fail(TypeError(v, "integer", st));
    out = parsed;
    return {};
  }
};

template <>
struct Codec<double> {
  static bool IsEmpty(double v) { return v == 0; }
  static void Encode(Writer& w, double v) { w.Double(v); }
  static Status Decode(const Value& v, double& out, DecodeState& st);
};

template <>
struct Codec<Time> {
  static bool IsEmpty(const Time&) { return false; }
  static void Encode(Writer& w, const Time& v) { w.String(v.Format()); }
  static Status Decode(const Value& v, Time& out, DecodeState& st);
};

template <>
struct Codec<Raw> {
  static bool IsEmpty(const Raw& v) { return v.empty(); }
  static void Encode(Writer& w, const Raw& v) {
    if (v.empty()) {
      w.Null();
    } else {
      w.WriteRaw(*v.text);
    }
  }
  static Status Decode(const Value& v, Raw& out, DecodeState&) {
    out.text = CompactRaw(v);
    return {};
  }
};

template <>
struct Codec<Value> {
  static bool IsEmpty(const Value& v) { return v.isNull(); }
  static void Encode(Writer& w, const Value& v) { w.WriteValue(v); }
  static Status Decode(const Value& v, Value& out, DecodeState&) {
    out = v;
    return {};
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static bool IsEmpty(const std::optional<T>& v) { return !v.has_value(); }
  static void Encode(Writer& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::Encode(w, *v);
    } else {
      w.Null();
    }
  }
  static Status Decode(const Value& v, std::optional<T>& out, DecodeState& st) {
    if (v.isNull()) {
      out.reset();
      return {};
    }
    if (!out) out.emplace();
    return Codec<T>::Decode(v, *out, st);
  }
};

template <class List>
Status DecodeList(const Value& v, List& out, DecodeState& st) {
  if (v.type() != Value::Type::Array) return Fail(TypeError(v, "array", st));
  out.clear();
  out.reserve(v.array().size());
  for (const Value& item : v.array()) {
    out.emplace_back();
    if (auto s = Codec<typename List::value_type>::Decode(item, out.back(), st); !s) return s;
  }
  return {};
}

template <class List>
void EncodeList(Writer& w, const List& v) {
  w.BeginArray();
  for (const auto& item : v) Codec<typename List::value_type>::Encode(w, item);
  w.EndArray();
}

template <class T>
struct Codec<Slice<T>> {
  static bool IsEmpty(const Slice<T>& v) { return v.empty(); }
  static void Encode(Writer& w, const Slice<T>& v) {
    if (v.IsNil()) {
      w.Null();
    } else {
      EncodeList(w, v);
    }
  }
  static Status Decode(const Value& v, Slice<T>& out, DecodeState& st) {
    if (v.isNull()) {
      out.SetNil();
      return {};
    }
    out.MakeEmpty();
    return DecodeList(v, out, st);
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static bool IsEmpty(const std::vector<T>& v) { return v.empty(); }
  static void Encode(Writer& w, const std::vector<T>& v) { EncodeList(w, v); }
  static Status Decode(const Value& v, std::vector<T>& out, DecodeState& st) {
    if (v.isNull()) {
      out.clear();
      return {};
    }
    return DecodeList(v, out, st);
  }
};

template <class MapType>
Status DecodeTable(const Value& v, MapType& out, DecodeState& st) {
  if (v.type() != Value::Type::Object) return Fail(TypeError(v, "object", st));
  for (const auto& [key, item] : v.object()) {
    typename MapType::mapped_type decoded{};
    if (auto s = Codec<typename MapType::mapped_type>::Decode(item, decoded, st); !s) return s;
    out.insert_or_assign(key, std::move(decoded));
  }
  return {};
}

template <class MapType>
void EncodeTable(Writer& w, const MapType& v) {
  w.BeginObject();
  for (const auto& [key, item] : v) {
    w.Key(key);
    Codec<typename MapType::mapped_type>::Encode(w, item);
  }
  w.EndObject();
}

template <class V>
struct Codec<Map<V>> {
  static bool IsEmpty(const Map<V>& v) { return v.empty(); }
  static void Encode(Writer& w, const Map<V>& v) {
    if (v.IsNil()) {
      w.Null();
    } else {
      EncodeTable(w, v);
    }
  }
  static Status Decode(const Value& v, Map<V>& out, DecodeState& st) {
    if (v.isNull()) {
      out.SetNil();
      return {};
    }
    if (out.IsNil()) out.MakeEmpty();
    return DecodeTable(v, out, st);
  }
};

template <class V>
struct Codec<std::map<std::string, V>> {
  static bool IsEmpty(const std::map<std::string, V>& v) { return v.empty(); }
  static void Encode(Writer& w, const std::map<std::string, V>& v) { EncodeTable(w, v); }
  static Status Decode(const Value& v, std::map<std::string, V>& out, DecodeState& st) {
    if (v.isNull()) {
      out.clear();
      return {};
    }
    return DecodeTable(v, out, st);
  }
};

template <Described T>
struct Codec<T> {
  static bool IsEmpty(const T&) { return false; }  // records are never left out

  static void Encode(Writer& w, const T& v) {
    w.BeginObject();
    std::apply([&](const auto&... f) { (EncodeField(w, v, f), ...); }, T::json_fields());
    w.EndObject();
  }

  static Status Decode(const Value& v, T& out, DecodeState& st) {
    if (v.isNull()) return {};
    if (v.type() != Value::Type::Object) return Fail(TypeError(v, "object", st));
    for (const auto& [key, item] : v.object()) {
      Status result;
      bool matched = std::apply(
          [&](const auto&... f) { return (MatchField(f, key, item, out, st, result, false) || ...); },
          T::json_fields());
      if (!matched) {
        matched = std::apply(
            [&](const auto&... f) { return (MatchField(f, key, item, out, st, result, true) || ...); },
            T::json_fields());
      }
      if (!matched && st.options.strict) return Fail(UnknownFieldError(key));
      if (!result) return result;
    }
    return {};
  }

 private:
  template <class F>
  static void EncodeField(Writer& w, const T& v, const F& f) {
    const auto& member = v.*(f.member);
    using M = std::remove_cvref_t<decltype(member)>;
    if ((f.options & kOmitEmpty) && Codec<M>::IsEmpty(member)) return;
    w.Key(f.key);
    Codec<M>::Encode(w, member);
  }

  template <class F>
  static bool MatchField(const F& f, const std::string& key, const Value& item, T& out, DecodeState& st,
                         Status& result, bool fold) {
    if (fold ? !FieldKeyFolds(f.key, key) : f.key != key) return false;
    auto& member = out.*(f.member);
    using M = std::remove_cvref_t<decltype(member)>;
    std::string saved = std::move(st.path);
    st.path = saved.empty() ? std::string(f.key) : saved + "." + std::string(f.key);
    result = Codec<M>::Decode(item, member, st);
    st.path = std::move(saved);
    return true;
  }
};

// ---- entry points ----

template <class T>
std::string Marshal(const T& v) {
  Writer w(false);
  Codec<T>::Encode(w, v);
  return w.Take();
}

template <class T>
std::string MarshalIndent(const T& v) {
  Writer w(true);
  Codec<T>::Encode(w, v);
  return w.Take();
}

template <class T>
Status FromValue(const Value& v, T& out, DecodeOptions options = {}) {
  DecodeState st{options, {}};
  return Codec<T>::Decode(v, out, st);
}

template <class T>
Status Unmarshal(std::string_view text, T& out, DecodeOptions options = {}) {
  auto parsed = Parse(text);
  if (!parsed) return Fail(parsed.error());
  return FromValue(*parsed, out, options);
}

}  // namespace base::json
