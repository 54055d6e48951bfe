#pragma once
// Field tables: each record declares its fields once, with the JSON key, the
// column name and the omit-when-empty flag. The JSON codec, the SQL binding,
// the row filling and the SQL templates all read the same table.
//
//   struct QuickReply {
//     int64_t Id = 0;
//     std::optional<int64_t> ArticleId;
//     template <class Self, class V>
//     static void Fields(Self& self, V&& v) {
//       v(fields::Named("Id", "id", fields::OmitEmpty), self.Id);
//       v(fields::Named("ArticleId", "article_id"), self.ArticleId);
//     }
//   };
//
// Self is the record or a const record. A field without a JSON key is not
// part of the JSON form; one without a column is not bound or filled. To
// embed a record, call its Fields with the embedded member first; when two
// fields share a column, the one visited last receives it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "library/fields/timestamp.hpp"

namespace fields {

enum Flags : unsigned {
  None = 0,
  OmitEmpty = 1,  // JSON: leave the key out for 0, "", absent, empty list
};

struct Info {
  std::string_view name;    // field name (templates)
  std::string_view json;    // JSON key; empty: not in the JSON form
  std::string_view column;  // column / named parameter; empty: none
  unsigned flags = None;
};

// The common row: the JSON key is the field's name. Rows whose key differs
// are written as Info{name, key, column} so that they stand out.
constexpr Info Named(std::string_view name, std::string_view column, unsigned flags = None) {
  return Info{name, name, column, flags};
}

template <class T>
concept Record = requires(T& t) { T::Fields(t, [](const Info&, auto&) {}); };

// Raw bytes (jsonb/bytea columns, pre-encoded JSON).
using Bytes = std::string;

}  // namespace fields
