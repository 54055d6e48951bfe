/*
 * Describes a record whose Fields template hands a visitor each member with its column name; Self
 * may be const or not.
 */
#pragma once
// One row of the migrations table.
#include <cstdint>
#include <string>

#include "library/fields/fields.hpp"

namespace schema {

struct Migration {
  int64_t Id = 0;
  std::string Filename;
  fields::Timestamp AppliedAt;

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    using fields::Named;
    v(Named("Id", "id"), self.Id);
    v(Named("Filename", "filename"), self.Filename);
    v(Named("AppliedAt", "applied_at"), self.AppliedAt);
  }
};

}  // namespace schema
