#pragma once
// The articles service: validation, writes in write transactions, reads in
// read transactions, the per-project trees and the import.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "ctx/context.hpp"
#include "database/db/db.hpp"
#include "library/errs/errs.hpp"
#include "library/logs/logs.hpp"
#include "schema/article.hpp"
#include "services/articles/tree.hpp"

namespace articles {

class Articles {
 public:
  virtual ~Articles() = default;

  // Validates and stores a new article; the chosen id is written into input.
  virtual errs::Result<schema::Article> Create(const ctx::Context& c, schema::ArticleInput& input) = 0;
  virtual errs::Error Delete(const ctx::Context& c, const std::vector<std::optional<int64_t>>& ids) = 0;
  // A missing article is an error that is not a domain error.
  virtual errs::Result<schema::Article> GetArticleById(const ctx::Context& c, int64_t id) = 0;
  virtual errs::Result<std::vector<schema::Article>> GetArticles(const ctx::Context& c,
                                                                 schema::ArticleTreeQuery query) = 0;
  // No visible rows: an absent list.
  virtual errs::Result<std::optional<std::vector<schema::ProjectArticlesTree>>> GetArticlesTree(
      const ctx::Context& c, schema::ArticleTreeQuery query) = 0;
  // The same answer, built flat and written as JSON straight from the rows.
  virtual errs::Result<Forest> GetArticlesForest(const ctx::Context& c, const schema::ArticleTreeQuery& query) = 0;
  // Stores each row in a transaction of its own; absent rows are skipped and
  // a failed row is reported on standard output. The number stored.
  virtual errs::Result<int64_t> Import(const ctx::Context& c,
                                       const std::vector<std::optional<schema::ArticleImportRow>>& rows) = 0;
  virtual errs::Error Update(const ctx::Context& c, const schema::ArticleInput& input) = 0;
};

using ArticlesPtr = std::shared_ptr<Articles>;

class articles final : public Articles {
 public:
  articles(logs::Log& log, db::DBPtr db) : log_(log), db_(std::move(db)) {}

  errs::Result<schema::Article> Create(const ctx::Context& c, schema::ArticleInput& input) override;
  errs::Error Delete(const ctx::Context& c, const std::vector<std::optional<int64_t>>& ids) override;
  errs::Result<schema::Article> GetArticleById(const ctx::Context& c, int64_t id) override;
  errs::Result<std::vector<schema::Article>> GetArticles(const ctx::Context& c,
                                                         schema::ArticleTreeQuery query) override;
  errs::Result<std::optional<std::vector<schema::ProjectArticlesTree>>> GetArticlesTree(
      const ctx::Context& c, schema::ArticleTreeQuery query) override;
  errs::Result<Forest> GetArticlesForest(const ctx::Context& c, const schema::ArticleTreeQuery& query) override;
  errs::Result<int64_t> Import(const ctx::Context& c,
                               const std::vector<std::optional<schema::ArticleImportRow>>& rows) override;
  errs::Error Update(const ctx::Context& c, const schema::ArticleInput& input) override;

 private:
  errs::Error validateArticleInput(const ctx::Context& c, const schema::ArticleInput& input, bool isUpdate);

  logs::Log& log_;
  db::DBPtr db_;
};

ArticlesPtr newArticles(const std::shared_ptr<logs::Logs>& logs, db::DBPtr db);

}  // namespace articles
