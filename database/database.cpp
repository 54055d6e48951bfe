#include "database/database.hpp"

#include "database/postgres/postgres.hpp"
#include "database/postgres/search_table.hpp"

namespace database {

namespace {

// The constructors, registered while the program starts; being in this file
// keeps them linked into every program that builds a database.
const bool registered = [] {
  db::Register("pgdirect", postgres::NewPgdirect);
  return true;
}();

}  // namespace

db::DBPtr newDB(const config::DBConfig& config, const std::shared_ptr<logs::Logs>& logs) {
  (void)registered;
  auto newFunc = db::GetNew(config.Type);
  if (!newFunc) logs::FatalExit(strs::Format("Unsupported db type %q", config.Type));
  return newFunc(config, logs);
}

db::SearchTablePtr newSearchTable(const config::DBConfig& config) {
  return config.Type == "pgdirect" ? postgres::NewSearchTable() : nullptr;
}

}  // namespace database
