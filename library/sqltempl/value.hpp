#pragma once
// The values a template sees: a record turned into named fields through its
// field table, lists, texts, numbers and references.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "library/fields/fields.hpp"
#include "library/fields/traits.hpp"

namespace sqltempl {

struct Value {
  enum class Kind {
    Invalid,  // no value at all
    Null,     // a null reference
    Bool,
    Int,
    String,
    List,
    Ref,     // a non-null reference; the target is elems[0]
    Record,  // named fields: names[i] -> elems[i]
    Other,   // any other value; printed from text
  };
  Kind kind = Kind::Invalid;
  bool b = false;
  int64_t i = 0;
  std::string s;  // String and Other: the text; Record: the type name
  std::vector<Value> elems;
  std::vector<std::string_view> names;  // field names come from the field tables' literals

  static Value Of(bool v) {
    Value x;
    x.kind = Kind::Bool;
    x.b = v;
    return x;
  }
  static Value OfInt(int64_t v) {
    Value x;
    x.kind = Kind::Int;
    x.i = v;
    return x;
  }
  static Value OfString(std::string v) {
    Value x;
    x.kind = Kind::String;
    x.s = std::move(v);
    return x;
  }
  static Value Nil() {
    Value x;
    x.kind = Kind::Null;
    return x;
  }
  static Value RefTo(Value target) {
    Value x;
    x.kind = Kind::Ref;
    x.elems.push_back(std::move(target));
    return x;
  }

  // The template test: false for an absent value, a null reference, false,
  // zero, an empty text and an empty list.
  bool Truth() const;
  // The printed form.
  void AppendTo(std::string& out) const;
  // A short type name for error messages.
  std::string TypeName() const;
  // The field named name of a record (through references), or null.
  const Value* Field(std::string_view name) const;
};

using fields::isOptional, fields::isVector, fields::isOptionalVector, fields::isShared;

template <class T>
Value ToValue(const T& v) {
  if constexpr (std::is_same_v<T, Value>) {
    return v;
  } else if constexpr (std::is_same_v<T, bool>) {
    return Value::Of(v);
  } else if constexpr (std::is_integral_v<T>) {
    return Value::OfInt(static_cast<int64_t>(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return Value::OfString(std::string(std::string_view(v)));
  } else if constexpr (std::is_same_v<T, fields::Timestamp>) {
    Value x;
    x.kind = Value::Kind::Other;
    x.s = v.String();
    return x;
  } else if constexpr (isOptionalVector<T>::value) {
    // An optional list is a list that may be absent: absent is null, empty is empty.
    return v ? ToValue(*v) : Value::Nil();
  } else if constexpr (isOptional<T>::value || isShared<T>::value) {
    return v ? Value::RefTo(ToValue(*v)) : Value::Nil();
  } else if constexpr (std::is_pointer_v<T>) {
    return v ? Value::RefTo(ToValue(*v)) : Value::Nil();
  } else if constexpr (isVector<T>::value) {
    Value x;
    x.kind = Value::Kind::List;
    x.elems.reserve(v.size());
    for (const auto& e : v) x.elems.push_back(ToValue(e));
    return x;
  } else if constexpr (fields::Record<T>) {
    Value x;
    x.kind = Value::Kind::Record;
    x.s = typeid(T).name();
    T::Fields(v, [&](const fields::Info& f, const auto& member) {
      if (f.name.empty()) return;
      x.names.push_back(f.name);
      x.elems.push_back(ToValue(member));
    });
    return x;
  } else {
    static_assert(sizeof(T) == 0, "no template value for this type");
  }
}

}  // namespace sqltempl
