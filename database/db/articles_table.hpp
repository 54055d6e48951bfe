#pragma once
// All statements on articles. Every operation runs in the caller's open
// transaction and never begins or ends one itself.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "ctx/context.hpp"
#include "library/errs/errs.hpp"
#include "schema/article.hpp"

namespace db {

class Tx;

// A row of the tree statement; the texts point into the result kept in
// TreeRows, so no row costs an allocation.
struct TreeRow {
  int64_t Id = 0;
  int64_t ParentId = 0;
  bool HasParent = false;
  int64_t ProjectId = 0;
  std::string_view Title;
  std::string_view Status;
};

// The row array can be this thread's spare one (TakeSpare), handed back when
// done: a large answer costs no fresh pages on every call.
struct TreeRows {
  std::shared_ptr<const void> keep;  // owns what the views point into
  std::vector<TreeRow> rows;

  TreeRows() = default;
  ~TreeRows();
  // Swaps this thread's spare array in (its capacity, no rows); only the
  // holder that fills the rows takes it, so that no empty holder keeps it.
  void TakeSpare();
  TreeRows(TreeRows&&) = default;
  TreeRows& operator=(TreeRows&&) = default;
};

class ArticlesTable {
 public:
  virtual ~ArticlesTable() = default;

  // Flags the articles as deleted; an absent id matches nothing.
  virtual errs::Error Delete(const ctx::Context& c, Tx& tx, const std::vector<std::optional<int64_t>>& ids) = 0;
  // The rows the asking user may see, in the order they arrive; none: empty.
  virtual errs::Result<std::vector<std::shared_ptr<schema::ArticlesTreeNode>>> GetArticlesTree(
      const ctx::Context& c, Tx& tx, const schema::ArticleTreeQuery& query) = 0;
  // The same rows, flat and without copies of their texts.
  virtual errs::Result<TreeRows> GetArticlesTreeRows(const ctx::Context& c, Tx& tx,
                                                     const schema::ArticleTreeQuery& query) = 0;
  // The article with its attachments and live quick replies (deleted articles
  // included); no row: none and no error.
  virtual errs::Result<std::optional<schema::Article>> GetById(const ctx::Context& c, Tx& tx, int64_t id) = 0;
  // Id and title of the visible articles of the projects; no projects: empty.
  virtual errs::Result<std::vector<schema::Article>> GetByProjectId(const ctx::Context& c, Tx& tx,
                                                                    const schema::ArticleTreeQuery& query) = 0;
  // Stores the article; an input without an id gets one above every id in
  // the table, written back into input.Id.
  virtual errs::Error Insert(const ctx::Context& c, Tx& tx, schema::ArticleInput& input) = 0;
  virtual errs::Result<int64_t> NextId(const ctx::Context& c, Tx& tx) = 0;
  virtual errs::Error Update(const ctx::Context& c, Tx& tx, const schema::ArticleInput& input) = 0;
};

using ArticlesTablePtr = std::shared_ptr<ArticlesTable>;

}  // namespace db
