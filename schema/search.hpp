#pragma once
// Full-text search over articles: the query a front end sends and the page
// of hits it gets back.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "library/fields/fields.hpp"
#include "schema/types.hpp"

namespace schema {

// The words typed and the filter of the tree call; the filter's columns are
// the named parameters of the tree statement, so search sees what the tree
// shows.
struct ArticleSearchQuery {
  std::string Query;
  IdList ProjectIds;
  std::optional<int64_t> UserId;
  IdList CategoryIds;
  ArticleStatus Status;
  int64_t Limit = 0;
  int64_t Offset = 0;

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    using fields::Named, fields::OmitEmpty;
    v(Named("Query", ""), self.Query);
    v(Named("ProjectIds", "project_ids"), self.ProjectIds);
    v(Named("UserId", "user_id", OmitEmpty), self.UserId);
    v(Named("CategoryIds", "category_ids", OmitEmpty), self.CategoryIds);
    v(Named("Status", "article_status"), self.Status);
    v(Named("Limit", "search_limit"), self.Limit);
    v(Named("Offset", "search_offset"), self.Offset);
  }
};

// Hits per page when the query names none, and the most a page holds.
inline constexpr int64_t SearchDefaultLimit = 20;
inline constexpr int64_t SearchMaxLimit = 100;
// The longest query accepted, in characters.
inline constexpr size_t SearchMaxQueryChars = 1000;

// One article found. Snippet is HTML: the matched words inside <mark> and
// </mark>, every other character escaped. Fuzzy marks a hit of the
// typo-tolerant fallback.
struct ArticleSearchHit {
  int64_t Id = 0;
  std::string Title;
  int64_t ProjectId = 0;
  std::optional<int64_t> ParentId;
  ArticleStatus Status;
  std::string Snippet;
  double Rank = 0;
  bool Fuzzy = false;

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    using fields::Named, fields::OmitEmpty;
    v(Named("Id", "id"), self.Id);
    v(Named("Title", "title"), self.Title);
    v(Named("ProjectId", "project_id"), self.ProjectId);
    v(Named("ParentId", "parent_id"), self.ParentId);
    v(Named("ArticleStatus", "article_status"), self.Status);
    v(Named("Snippet", ""), self.Snippet);
    v(Named("Rank", ""), self.Rank);
    v(Named("Fuzzy", "", OmitEmpty), self.Fuzzy);
  }
};

// One page of hits, best first; Total counts every visible match.
struct ArticleSearchResult {
  int64_t Total = 0;
  std::vector<ArticleSearchHit> Hits;

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    using fields::Named;
    v(Named("Total", ""), self.Total);
    v(Named("Hits", ""), self.Hits);
  }
};

}  // namespace schema
