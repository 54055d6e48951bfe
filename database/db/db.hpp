#pragma once
// The database as the rest of the system sees it.
#include <memory>

#include "ctx/context.hpp"
#include "library/errs/errs.hpp"

namespace db {

class DB {
 public:
  virtual ~DB() = default;
  // Does nothing and succeeds: no connection is made before the first transaction.
  virtual errs::Error Init(const ctx::Context& c) = 0;
};

using DBPtr = std::shared_ptr<DB>;

}  // namespace db
