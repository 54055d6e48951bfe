#pragma once
// The PostgreSQL statements on articles, and the records their rows fill.
#include "database/db/db.hpp"
#include "schema/article.hpp"

namespace postgres {

// A row of the project list: the content column arrives raw.
struct rawArticle {
  schema::Article Article;
  fields::Bytes RawContent;

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    schema::Article::Fields(self.Article, v);
    v(fields::Info{"RawContent", "", "content"}, self.RawContent);
  }
};

// The row of the read by id: content and quick replies come as JSON built by
// the server. The raw fields are visited last, so they receive their columns.
struct articleByIdRow {
  schema::Article Article;
  fields::Bytes RawContent;
  fields::Bytes RawQuickReplies;

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    schema::Article::Fields(self.Article, v);
    v(fields::Info{"RawContent", "", "content"}, self.RawContent);
    v(fields::Info{"RawQuickReplies", "", "quick_replies"}, self.RawQuickReplies);
  }
};

class articlesTable final : public db::ArticlesTable {
 public:
  errs::Error Delete(const ctx::Context& c, db::Tx& tx, const std::vector<std::optional<int64_t>>& ids) override;
  errs::Result<std::vector<std::shared_ptr<schema::ArticlesTreeNode>>> GetArticlesTree(
      const ctx::Context& c, db::Tx& tx, const schema::ArticleTreeQuery& query) override;
  errs::Result<db::TreeRows> GetArticlesTreeRows(const ctx::Context& c, db::Tx& tx,
                                                 const schema::ArticleTreeQuery& query) override;
  errs::Result<std::optional<schema::Article>> GetById(const ctx::Context& c, db::Tx& tx, int64_t id) override;
  errs::Result<std::vector<schema::Article>> GetByProjectId(const ctx::Context& c, db::Tx& tx,
                                                            const schema::ArticleTreeQuery& query) override;
  errs::Error Insert(const ctx::Context& c, db::Tx& tx, schema::ArticleInput& input) override;
  errs::Result<int64_t> NextId(const ctx::Context& c, db::Tx& tx) override;
  errs::Error Update(const ctx::Context& c, db::Tx& tx, const schema::ArticleInput& input) override;
};

// An id list with absent entries as a bigint array parameter ("{1,NULL,3}").
db::Param nullableIdArray(const std::vector<std::optional<int64_t>>& ids);

}  // namespace postgres
