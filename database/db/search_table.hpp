#pragma once
// The search statements on articles. Every operation runs in the caller's
// open transaction and never begins or ends one itself. Both apply the
// visibility rule of the article tree: not deleted, and the asker's own
// article or a published one of the requested projects, then the category
// overlap and the status when the query gives them.
#include <memory>

#include "ctx/context.hpp"
#include "library/errs/errs.hpp"
#include "schema/search.hpp"

namespace db {

class Tx;

class SearchTable {
 public:
  virtual ~SearchTable() = default;

  // Full-text matches of query.Query, best first, ties by id; query.Limit
  // and query.Offset pick the page and must already be in range. A query
  // that names no word to find gives no hits.
  virtual errs::Result<schema::ArticleSearchResult> Search(const ctx::Context& c, Tx& tx,
                                                           const schema::ArticleSearchQuery& query) = 0;
  // The typo-tolerant fallback: articles whose title holds a word similar to
  // the words of the query, most similar first; every hit is Fuzzy.
  virtual errs::Result<schema::ArticleSearchResult> SearchFuzzy(const ctx::Context& c, Tx& tx,
                                                                const schema::ArticleSearchQuery& query) = 0;
};

using SearchTablePtr = std::shared_ptr<SearchTable>;

}  // namespace db
