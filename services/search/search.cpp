#include "services/search/search.hpp"

#include "schema/error.hpp"

namespace search {

namespace {

// Characters as a reader counts them: UTF-8 lead bytes (a stray byte counts
// as one).
size_t characters(std::string_view s) {
  size_t n = 0;
  for (char ch : s) {
    if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Nothing but white space and control characters.
bool blank(std::string_view s) {
  for (char ch : s) {
    if (static_cast<unsigned char>(ch) > 0x20 && ch != 0x7F) return false;
  }
  return true;
}

}  // namespace

SearchPtr newSearch(const std::shared_ptr<logs::Logs>& logs, db::DBPtr db, db::SearchTablePtr table) {
  return std::make_shared<search>(logs->Get("search"), std::move(db), std::move(table));
}

errs::Result<schema::ArticleSearchResult> search::SearchArticles(const ctx::Context& c,
                                                                 schema::ArticleSearchQuery query) {
  if (blank(query.Query)) return {{}, schema::NewInvalidError("no search query")};
  if (characters(query.Query) > schema::SearchMaxQueryChars) {
    return {{}, schema::NewInvalidError("search query longer than %d characters", schema::SearchMaxQueryChars)};
  }
  if (query.Limit <= 0) query.Limit = schema::SearchDefaultLimit;
  if (query.Limit > schema::SearchMaxLimit) query.Limit = schema::SearchMaxLimit;
  if (query.Offset < 0) query.Offset = 0;

  return db::ReadResult(*db_, c, [&](db::Tx& tx) {
    auto found = table_->Search(c, tx, query);
    // No exact hit: the similar words instead.
    if (found.err || found.value.Total != 0) return found;
    return table_->SearchFuzzy(c, tx, query);
  });
}

}  // namespace search
