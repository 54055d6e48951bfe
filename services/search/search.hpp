#pragma once
// The article search: validates the query, pages it, and falls back to
// similar title words when the full-text match finds nothing.
#include <memory>

#include "ctx/context.hpp"
#include "database/db/db.hpp"
#include "database/db/search_table.hpp"
#include "library/errs/errs.hpp"
#include "library/logs/logs.hpp"
#include "schema/search.hpp"

namespace search {

class Search {
 public:
  virtual ~Search() = default;

  // One page of the articles the asker may see that match query.Query. An
  // empty or blank query, or one longer than SearchMaxQueryChars
  // characters, is a domain error of code "invalid"; any other text is a
  // valid query. Limit 0 or less means the default, above the maximum the
  // maximum; a negative Offset is 0.
  virtual errs::Result<schema::ArticleSearchResult> SearchArticles(const ctx::Context& c,
                                                                   schema::ArticleSearchQuery query) = 0;
};

using SearchPtr = std::shared_ptr<Search>;

class search final : public Search {
 public:
  search(logs::Log& log, db::DBPtr db, db::SearchTablePtr table)
      : log_(log), db_(std::move(db)), table_(std::move(table)) {}

  errs::Result<schema::ArticleSearchResult> SearchArticles(const ctx::Context& c,
                                                           schema::ArticleSearchQuery query) override;

 private:
  logs::Log& log_;
  db::DBPtr db_;
  db::SearchTablePtr table_;
};

SearchPtr newSearch(const std::shared_ptr<logs::Logs>& logs, db::DBPtr db, db::SearchTablePtr table);

}  // namespace search
