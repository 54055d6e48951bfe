/*
 * Converts C++ values to statement parameters and result cells back to C++ values, with the
 * conversion chosen at compile time from the C++ type. On the way in, Rewrite turns names into
 * numbers and BindNamed finds a parameter for each name, in a record through Arg or ready-made in
 * a map; Args serves positional values. On the way out, Scan fills one destination from one Cell.
 * Bindable and Scannable say which types can take part, and code that walks a record's fields uses
 * them to pass over the others.
 */
#pragma once
// Statement parameters and result cells in PostgreSQL's text form.
//
// A value is bound as text with the type the C++ type implies (bigint,
// integer, smallint, boolean, bigint[], timestamp) or, for texts, with no type
// so that the server takes it as whatever the column is (text, jsonb, ...).
// Timestamps travel as UTC wall times; every session runs with TimeZone UTC.
#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "library/errs/errs.hpp"
#include "library/fields/fields.hpp"
#include "library/fields/traits.hpp"

namespace db {

using Oid = unsigned int;

// The type ids the binding uses.
namespace oid {
inline constexpr Oid Unknown = 0;
inline constexpr Oid Bool = 16;
// Scan looks for this type on a cell to know that a text destination needs DecodeBytea and not a
// plain copy.
inline constexpr Oid Bytea = 17;
inline constexpr Oid Int8 = 20;
inline constexpr Oid Int2 = 21;
inline constexpr Oid Int4 = 23;
inline constexpr Oid Text = 25;
inline constexpr Oid Int8Array = 1016;
inline constexpr Oid Timestamp = 1114;
inline constexpr Oid TimestampTz = 1184;
}  // namespace oid

// One statement parameter.
struct Param {
  // Arg fills this struct by position, so the order of the fields matters.
  Oid type = oid::Unknown;
  bool null = false;
  std::string text;
};
using Params = std::vector<Param>;

// A map argument for the named variants: name -> value.
using NamedArgs = std::map<std::string, Param, std::less<>>;

// ---- binding ----

std::string FormatTimestamp(const fields::Timestamp& t);
std::string FormatInt8Array(const std::vector<int64_t>& v);

using fields::isOptional, fields::isVector;

// bool is left out although it is an integral type: a list of bool can be neither bound nor
// scanned.
template <class T> struct isIntVector : std::false_type {};
template <class T, class A>
struct isIntVector<std::vector<T, A>> : std::bool_constant<std::is_integral_v<T> && !std::is_same_v<T, bool>> {};

// Floating-point numbers and enums are not covered, so passing one to Arg does not compile. String
// literals and views count through their conversion to string_view.
template <class T>
struct isBindable
    : std::bool_constant<std::is_same_v<T, Param> || std::is_integral_v<T> ||
                         std::is_convertible_v<const T&, std::string_view> || std::is_same_v<T, fields::Timestamp> ||
                         std::is_same_v<T, std::nullptr_t> || isIntVector<T>::value> {};
// An optional is bindable exactly when its content is.
template <class T> struct isBindable<std::optional<T>> : isBindable<T> {};

template <class T>
concept Bindable = isBindable<T>::value;

// The parameter for a value.
template <class T>
  requires Bindable<T>
Param Arg(const T& v) {
  if constexpr (std::is_same_v<T, Param>) {
    return v;
  } else if constexpr (std::is_same_v<T, bool>) {
    // Must come before the integer case, because bool is integral too and would otherwise be sent
    // as the number 1 or 0.
    return {oid::Bool, false, v ? "t" : "f"};
  } else if constexpr (std::is_integral_v<T>) {
    // A 4-byte unsigned value goes as bigint, since 4294967295 is above the 2147483647 that
    // integer can hold.
    Oid t = sizeof(T) <= 2 ? oid::Int2 : sizeof(T) == 4 && std::is_signed_v<T> ? oid::Int4 : oid::Int8;
    return {t, false, std::to_string(v)};
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return {oid::Unknown, false, std::string(std::string_view(v))};
  } else if constexpr (std::is_same_v<T, fields::Timestamp>) {
    return {oid::Timestamp, false, FormatTimestamp(v)};
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return {oid::Unknown, true, {}};
  } else if constexpr (isVector<T>::value) {
    // Lists of narrower integers are widened first, so each integer list is sent as bigint[]
    // whatever its element type.
    std::vector<int64_t> wide(v.begin(), v.end());
    return {oid::Int8Array, false, FormatInt8Array(wide)};
  } else {  // optional
    if (v) return Arg(*v);
    // A default value is bound only to learn the type id, so an empty optional of int64_t is a
    // NULL typed bigint and not one of unknown type.
    Param p = Arg(typename T::value_type{});
    p.null = true;
    p.text.clear();
    return p;
  }
}

template <class... A>
Params Args(const A&... a) {
  Params out;
  out.reserve(sizeof...(A));
  (out.push_back(Arg(a)), ...);
  return out;
}

// ---- named parameters ----

// ":name" rewritten to "$n", one per occurrence in order; "::" gives ":".
struct NamedQuery {
  // names[0] belongs to $1, names[1] to $2 and so on; a name used twice is listed twice.
  std::string sql;
  std::vector<std::string> names;
};
NamedQuery Rewrite(std::string_view sql);

errs::Error missingName(std::string_view name);

// Parameters for names from a record's columns; the last field of a column wins.
template <class R>
  requires fields::Record<R>
errs::Result<Params> BindNamed(const std::vector<std::string>& names, const R& rec) {
  Params out(names.size());
  // Marks the positions that got a value. An unfilled one would otherwise go out as an empty text,
  // because a default Param is not null.
  std::vector<bool> found(names.size(), false);
  R::Fields(rec, [&](const fields::Info& f, const auto& value) {
    using V = std::remove_cvref_t<decltype(value)>;
    // A field of a type that cannot be bound is passed over, so a name that matches only such a
    // field ends in missingName.
    if constexpr (Bindable<V>) {
      if (f.column.empty()) return;
      // The loop goes on after a match, because the same name can stand at several positions and
      // each needs its own copy.
      for (size_t k = 0; k < names.size(); ++k) {
        if (names[k] == f.column) {
          out[k] = Arg(value);
          found[k] = true;
        }
      }
    }
  });
  for (size_t k = 0; k < names.size(); ++k) {
    if (!found[k]) return {{}, missingName(names[k])};
  }
  return {std::move(out), {}};
}

// The map may hold more names than the statement uses; the extra ones are ignored. Each occurrence
// of a name gets a copy of its parameter.
inline errs::Result<Params> BindNamed(const std::vector<std::string>& names, const NamedArgs& args) {
  Params out;
  out.reserve(names.size());
  for (const auto& n : names) {
    auto it = args.find(n);
    if (it == args.end()) return {{}, missingName(n)};
    out.push_back(it->second);
  }
  return {std::move(out), {}};
}

// ---- result cells ----

struct Cell {
  // Both views point into storage owned elsewhere, normally the result, so a cell must not be used
  // after its owner is gone.
  std::string_view text;
  bool null = false;
  Oid type = oid::Unknown;
  std::string_view column;
};

errs::Error scanNull(const Cell& c, std::string_view want);
errs::Error scanBad(const Cell& c, std::string_view want);
errs::Error ParseTimestamp(std::string_view s, fields::Timestamp& out);
errs::Error ParseInt8Array(std::string_view s, std::vector<int64_t>& out);
// bytea text output ("\x0a1b...") to bytes.
errs::Error DecodeBytea(std::string_view s, std::string& out);

// Narrower than isBindable: a string_view can be bound but not filled, since Scan copies text into
// a std::string that owns it.
template <class T>
struct isScannable : std::bool_constant<std::is_integral_v<T> || std::is_same_v<T, std::string> ||
                                        std::is_same_v<T, fields::Timestamp> || isIntVector<T>::value> {};
template <class T> struct isScannable<std::optional<T>> : isScannable<T> {};

template <class T>
concept Scannable = isScannable<T>::value;

// The destination's type decides how the text is read; the cell's own type matters only for bytea.
// NULL is an error except for an optional, which is reset, and an integer list, which becomes
// empty.
template <class T>
  requires Scannable<T>
errs::Error Scan(const Cell& c, T& dst) {
  if constexpr (isOptional<T>::value) {
    if (c.null) {
      dst.reset();
      return {};
    }
    // Scans into a temporary, so a failed conversion leaves the old content of dst in place.
    typename T::value_type v{};
    if (auto err = Scan(c, v)) return err;
    dst = std::move(v);
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    if (c.null) return scanNull(c, "bool");
    if (c.text == "t" || c.text == "true") {
      dst = true;
    } else if (c.text == "f" || c.text == "false") {
      dst = false;
    } else {
      return scanBad(c, "bool");
    }
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    if (c.null) return scanNull(c, "integer");
    T v{};
    auto [p, ec] = std::from_chars(c.text.data(), c.text.data() + c.text.size(), v);
    // The whole text must be consumed and must fit T: "12.5" stops at the dot and "300" overflows
    // an int8_t, and both are refused with dst unchanged.
    if (ec != std::errc() || p != c.text.data() + c.text.size()) return scanBad(c, "integer");
    dst = v;
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (c.null) return scanNull(c, "text");
    if (c.type == oid::Bytea) return DecodeBytea(c.text, dst);
    dst.assign(c.text);
    return {};
  } else if constexpr (std::is_same_v<T, fields::Timestamp>) {
    if (c.null) return scanNull(c, "timestamp");
    if (auto err = ParseTimestamp(c.text, dst)) return scanBad(c, "timestamp");
    return {};
  } else {  // integer list; NULL gives an empty list
    // Cleared before parsing, so a failed scan does not keep the old list.
    dst.clear();
    if (c.null) return {};
    std::vector<int64_t> wide;
    if (ParseInt8Array(c.text, wide)) return scanBad(c, "bigint array");
    for (int64_t x : wide) {
      // Elements are parsed as 64-bit and checked before narrowing, so 3000000000 is refused for a
      // list of int32_t and does not wrap to a negative number.
      if (x < static_cast<int64_t>(std::numeric_limits<typename T::value_type>::min()) ||
          x > static_cast<int64_t>(std::numeric_limits<typename T::value_type>::max())) {
        return scanBad(c, "integer array");
      }
      dst.push_back(static_cast<typename T::value_type>(x));
    }
    return {};
  }
}

}  // namespace db
