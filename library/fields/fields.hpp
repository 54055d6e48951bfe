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
//       v(fields::Info{"Id", "Id", "id", fields::OmitEmpty}, self.Id);
//       v(fields::Info{"ArticleId", "ArticleId", "article_id"}, self.ArticleId);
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

template <class T>
concept Record = requires(T& t) { T::Fields(t, [](const Info&, auto&) {}); };

// A point in time with microsecond precision (PostgreSQL's), UTC based.
// JSON form: integer milliseconds since the epoch.
struct Timestamp {
  using TimePoint = std::chrono::sys_time<std::chrono::microseconds>;
  TimePoint t{};

  static Timestamp FromUnixMilli(int64_t ms) { return {TimePoint(std::chrono::milliseconds(ms))}; }
  static Timestamp Now() {
    return {std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now())};
  }
  int64_t UnixMilli() const {
    return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  }
  int64_t UnixMicro() const { return t.time_since_epoch().count(); }
  // 2024-03-05 07:08:09.123 +0300 MSK (local zone).
  std::string String() const;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// Raw bytes (jsonb/bytea columns, pre-encoded JSON).
using Bytes = std::string;

}  // namespace fields
