#pragma once
// The migration runner.
#include <memory>

#include "ctx/context.hpp"
#include "library/errs/errs.hpp"

namespace migrations {

class Migrations {
 public:
  virtual ~Migrations() = default;
  // Applies every file not yet recorded; the count of files this call applied.
  virtual errs::Result<int> Apply(const ctx::Context& c) = 0;
};

using MigrationsPtr = std::shared_ptr<Migrations>;

}  // namespace migrations
