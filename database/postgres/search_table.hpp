#pragma once
// The PostgreSQL search statements over the stored search vector and the
// trigram index on titles (migration 0003_search.sql).
#include "database/db/db.hpp"
#include "database/db/search_table.hpp"
#include "schema/search.hpp"

namespace postgres {

class searchTable final : public db::SearchTable {
 public:
  errs::Result<schema::ArticleSearchResult> Search(const ctx::Context& c, db::Tx& tx,
                                                   const schema::ArticleSearchQuery& query) override;
  errs::Result<schema::ArticleSearchResult> SearchFuzzy(const ctx::Context& c, db::Tx& tx,
                                                        const schema::ArticleSearchQuery& query) override;
};

// The search table; stateless, shared by every caller.
db::SearchTablePtr NewSearchTable();

}  // namespace postgres
