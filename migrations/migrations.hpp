#pragma once
// The migration runner: applies the .sql files of the migrations directory in
// name order, each at most once, one transaction per file, and records each
// applied file in the migrations table.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "ctx/context.hpp"
#include "database/db/db.hpp"
#include "library/errs/errs.hpp"
#include "library/logs/logs.hpp"

namespace migrations {

class Migrations {
 public:
  virtual ~Migrations() = default;
  // Applies every file not yet recorded; the count of files this call applied.
  virtual errs::Result<int> Apply(const ctx::Context& c) = 0;
  // The number of recorded files.
  virtual errs::Result<int64_t> Count(const ctx::Context& c) = 0;
  // Apply with a fresh context; a failure ends the process.
  virtual int MustApply() = 0;
  // The file names Apply works through, in order; reads the directory only
  // (no log line, no database).
  virtual errs::Result<std::vector<std::string>> Files() { return {{}, {}}; }
};

using MigrationsPtr = std::shared_ptr<Migrations>;

MigrationsPtr newMigrations(db::DBPtr db, const config::MigrationsConfig& config,
                            const std::shared_ptr<logs::Logs>& logs);

// The statements of a file: split at ";", with "\" escaping the next
// character (and never reaching the database).
std::vector<std::string> splitStatements(std::string_view query);

}  // namespace migrations
