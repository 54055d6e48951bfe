#pragma once
// JSON writer and the record codec over field tables.
//
// Encoding writes straight into a text buffer: keys in field order, keys
// marked OmitEmpty left out when empty, "<", ">", "&", U+2028 and U+2029
// escaped. Decoding reads a parsed value into a record in place: exact key
// first, then case-insensitive; unknown keys ignored; null clears optionals
// and lists and leaves other fields unchanged.
//
// Custom types hook in with ADL functions found beside them:
//   void JsonEncode(json::Writer&, const T&);
//   errs::Error JsonDecode(const boost::json::value&, T&, std::string_view field);
//   bool JsonEmpty(const T&);   (for OmitEmpty)
#include <boost/json/value.hpp>

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "library/errs/errs.hpp"
#include "library/fields/fields.hpp"
#include "library/fields/traits.hpp"

namespace json {

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  void Null() { out_ += "null"; }
  void Bool(bool b) { out_ += b ? "true" : "false"; }
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);
  void String(std::string_view s);
  void Raw(std::string_view s) { out_ += s; }
  void BeginObject() { out_.push_back('{'); first_ = true; }
  void EndObject() { out_.push_back('}'); first_ = false; }
  void BeginArray() { out_.push_back('['); first_ = true; }
  void EndArray() { out_.push_back(']'); first_ = false; }
  // Key of the next member (handles the comma).
  void Key(std::string_view k);
  // Comma before the next array element.
  void Element();
  std::string& out() { return out_; }

 private:
  std::string& out_;
  bool first_ = true;
};

// Pre-encoded JSON, written verbatim; empty means null.
struct RawValue {
  std::string text;
};

// ---- encoding ----

template <class T> void Encode(Writer& w, const T& v);

// Declared before the concepts below: argument-dependent lookup of a
// fields::Timestamp looks in namespace fields only, so these hooks must be
// visible where the concepts are defined.
void JsonEncode(Writer& w, const fields::Timestamp& t);
errs::Error JsonDecode(const boost::json::value& j, fields::Timestamp& t, std::string_view field);
bool JsonEmpty(const fields::Timestamp& t);

using fields::isOptional, fields::isVector, fields::isShared;

template <class T>
concept HasJsonEncode = requires(Writer& w, const T& v) { JsonEncode(w, v); };
template <class T>
concept HasJsonDecode = requires(const boost::json::value& j, T& v) {
  { JsonDecode(j, v, std::string_view()) } -> std::same_as<errs::Error>;
};
template <class T>
concept HasJsonEmpty = requires(const T& v) {
  { JsonEmpty(v) } -> std::same_as<bool>;
};

inline void JsonEncode(Writer& w, const RawValue& r) {
  if (r.text.empty()) w.Null(); else w.Raw(r.text);
}
inline bool JsonEmpty(const RawValue& r) { return r.text.empty(); }

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (HasJsonEmpty<T>) {
    return JsonEmpty(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (isOptional<T>::value) {
    if (!v) return true;
    if constexpr (isVector<typename T::value_type>::value) return v->empty();
    return false;
  } else if constexpr (isVector<T>::value) {
    return v.empty();
  } else if constexpr (isShared<T>::value) {
    return !v;
  } else {
    return false;
  }
}

template <class R>
  requires fields::Record<R>
void EncodeRecord(Writer& w, const R& r) {
  w.BeginObject();
  R::Fields(r, [&](const fields::Info& f, const auto& value) {
    if (f.json.empty()) return;
    if ((f.flags & fields::OmitEmpty) && IsEmpty(value)) return;
    w.Key(f.json);
    Encode(w, value);
  });
  w.EndObject();
}

template <class T>
void Encode(Writer& w, const T& v) {
  if constexpr (HasJsonEncode<T>) {
    JsonEncode(w, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.String(v);
  } else if constexpr (isOptional<T>::value) {
    if (v) Encode(w, *v); else w.Null();
  } else if constexpr (isShared<T>::value) {
    if (v) Encode(w, *v); else w.Null();
  } else if constexpr (isVector<T>::value) {
    w.BeginArray();
    for (const auto& e : v) {
      w.Element();
      Encode(w, e);
    }
    w.EndArray();
  } else if constexpr (fields::Record<T>) {
    EncodeRecord(w, v);
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type");
  }
}

// Appends the encoding of v to out, without a line break: an HTTP answer
// adds its own "\n" after the value.
template <class T>
void EncodeTo(std::string& out, const T& v) {
  Writer w(out);
  Encode(w, v);
}
template <class T>
std::string Marshal(const T& v) {
  std::string out;
  EncodeTo(out, v);
  return out;
}

// ---- decoding ----

errs::Error typeError(const boost::json::value& j, std::string_view field, std::string_view type);
bool equalFold(std::string_view a, std::string_view b);

template <class T> errs::Error Decode(const boost::json::value& j, T& v, std::string_view field = {});

template <class T>
errs::Error decodeInt(const boost::json::value& j, T& v, std::string_view field, std::string_view type) {
  int64_t x;
  if (j.is_int64()) {
    x = j.get_int64();
  } else if (j.is_uint64() && j.get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    x = static_cast<int64_t>(j.get_uint64());
  } else {
    return typeError(j, field, type);
  }
  if (x < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
      (x > 0 && static_cast<uint64_t>(x) > static_cast<uint64_t>(std::numeric_limits<T>::max()))) {
    return typeError(j, field, type);
  }
  v = static_cast<T>(x);
  return {};
}

template <class R>
  requires fields::Record<R>
errs::Error DecodeRecord(const boost::json::value& j, R& r, std::string_view field) {
  if (j.is_null()) return {};
  if (!j.is_object()) return typeError(j, field, "object");
  const auto& obj = j.get_object();
  errs::Error err;
  R::Fields(r, [&](const fields::Info& f, auto& value) {
    if (err || f.json.empty()) return;
    const boost::json::value* found = nullptr;
    if (auto it = obj.find(f.json); it != obj.end()) {
      found = &it->value();
    } else {
      for (const auto& kv : obj) {
        if (equalFold(kv.key(), f.json)) found = &kv.value();  // the last one wins, as the decoder reads on
      }
    }
    if (found) err = Decode(*found, value, f.name);
  });
  return err;
}

template <class T>
errs::Error Decode(const boost::json::value& j, T& v, std::string_view field) {
  if constexpr (HasJsonDecode<T>) {
    return JsonDecode(j, v, field);
  } else if constexpr (isOptional<T>::value) {
    if (j.is_null()) {
      v.reset();
      return {};
    }
    typename T::value_type inner{};
    if (auto err = Decode(j, inner, field)) return err;
    v = std::move(inner);
    return {};
  } else if constexpr (isShared<T>::value) {
    if (j.is_null()) {
      v.reset();
      return {};
    }
    auto p = std::make_shared<typename T::element_type>();
    if (auto err = Decode(j, *p, field)) return err;
    v = std::move(p);
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    if (j.is_null()) return {};
    if (!j.is_bool()) return typeError(j, field, "bool");
    v = j.get_bool();
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    if (j.is_null()) return {};
    constexpr std::string_view names[] = {"int8", "int16", "int32", "int64"};
    std::string_view type = sizeof(T) == 1 ? names[0] : sizeof(T) == 2 ? names[1] : sizeof(T) == 4 ? names[2] : names[3];
    return decodeInt(j, v, field, type);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (j.is_null()) return {};
    if (!j.is_number()) return typeError(j, field, "float64");
    v = static_cast<T>(j.to_number<double>());
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (j.is_null()) return {};
    if (!j.is_string()) return typeError(j, field, "string");
    v.assign(j.get_string().data(), j.get_string().size());
    return {};
  } else if constexpr (isVector<T>::value) {
    if (j.is_null()) {
      v.clear();
      return {};
    }
    if (!j.is_array()) return typeError(j, field, "array");
    T out;
    out.reserve(j.get_array().size());
    for (const auto& e : j.get_array()) {
      out.emplace_back();
      if (auto err = Decode(e, out.back(), field)) return err;
    }
    v = std::move(out);
    return {};
  } else if constexpr (fields::Record<T>) {
    return DecodeRecord(j, v, field);
  } else {
    static_assert(sizeof(T) == 0, "no JSON decoding for this type");
  }
}

// Parses the first JSON value of text; what follows it is not read.
errs::Result<boost::json::value> ParseFirst(std::string_view text);

// ParseFirst, then Decode into v.
template <class T>
errs::Error Unmarshal(std::string_view text, T& v) {
  auto [j, err] = ParseFirst(text);
  if (err) return err;
  return Decode(j, v);
}

}  // namespace json
