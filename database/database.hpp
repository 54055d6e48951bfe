#pragma once
// Building the database of the configured type.
#include <memory>

#include "config/config.hpp"
#include "database/db/db.hpp"
#include "database/db/search_table.hpp"
#include "library/logs/logs.hpp"

namespace database {

// The DB registered for config.Type; an unknown type ends the process on the
// start-up fatal path with "Unsupported db type %q".
db::DBPtr newDB(const config::DBConfig& config, const std::shared_ptr<logs::Logs>& logs);

// The search statements for config.Type; null for a type without them.
db::SearchTablePtr newSearchTable(const config::DBConfig& config);

}  // namespace database
