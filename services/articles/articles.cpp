/*
 * Carries out the article operations through the table from db_->Articles(), inside transactions
 * that db_ opens. Create and Update validate their input in a read transaction before they write.
 * Write callbacks may run more than once, so they must build their results afresh on each run. The
 * plain reads mark their one statement as the last, and the tree calls shape the rows after the
 * transaction is over. Errors travel as return values, and callers test them before using a
 * result.
 */
#include "services/articles/articles.hpp"

#include <cstdio>

#include "schema/error.hpp"
#include "schema/mapping.hpp"
#include "schema/validate.hpp"
#include "services/articles/tree.hpp"

namespace articles {

// The service keeps a plain reference to this log, not the shared_ptr, so the log object must
// outlive it.
ArticlesPtr newArticles(const std::shared_ptr<logs::Logs>& logs, db::DBPtr db) {
  return std::make_shared<articles>(logs->Get("articles"), std::move(db));
}

// Returns the first failure found. The lookups come first, so a missing parent is reported before
// an empty title.
errs::Error articles::validateArticleInput(const ctx::Context& c, const schema::ArticleInput& input,
                                           bool isUpdate) {
  // A create without a parent has nothing to look up, so it opens no read transaction.
  if (isUpdate || input.ParentId) {
    auto table = db_->Articles();
    errs::Error found = db_->Readf(c, [&](db::Tx& tx) -> errs::Error {
      if (isUpdate) {
        // Id 0 stands for no id given and is refused without a query.
        if (input.Id == 0) return schema::NewError(schema::CodeNotFound, "wrong article id");
        auto [a, err] = table->GetById(c, tx, input.Id);
        if (err) return err;
        if (!a) return schema::NewError(schema::CodeNotFound, "article for update not found");
      }
      if (input.ParentId) {
        auto [p, err] = table->GetById(c, tx, *input.ParentId);
        if (err) return err;
        if (!p) return schema::NewError(schema::CodeNotFound, "parent article not found");
      }
      return {};
    });
    if (found) return found;
  }
  if (input.Title.empty()) return schema::NewError(schema::CodeInvalid, "no title");
  // An absent list and an empty one both fail, since either would leave a roles article with no
  // role.
  if (input.AccessLevel == schema::AccessLevelRoles && (!input.AccessRolesIds || input.AccessRolesIds->empty())) {
    return schema::NewError(schema::CodeInvalid, "no access role ids");
  }
  if (input.ProjectId == 0) return schema::NewError(schema::CodeInvalid, "no project id");
  // The limit concerns ids chosen for new articles; an update has already shown above that its id
  // exists.
  if (!isUpdate) {
    if (auto err = schema::CheckArticleId(input.Id)) return err;
  }
  if (auto err = schema::CheckText("Title", input.Title)) return err;
  if (auto err = schema::CheckText("Content", input.Content)) return err;
  return schema::CheckText("Status", input.Status);
}

errs::Result<schema::Article> articles::Create(const ctx::Context& c, schema::ArticleInput& input) {
  if (auto err = validateArticleInput(c, input, false)) return {{}, err};
  auto table = db_->Articles();
  // The callback fills these two, and they are used only after Write succeeds, so a failed create
  // leaves the caller's input.Id untouched.
  schema::Article created;
  int64_t id = 0;
  auto err = db_->Write(
      c,
      [&](db::Tx& tx) -> errs::Error {
        // A rerun starts again from the caller's input: an id chosen by a
        // failed run may be the very one that conflicted.
        schema::ArticleInput attempt = input;
        if (auto err = table->Insert(c, tx, attempt)) return err;
        // Insert leaves the stored id in attempt, and reading it in the same transaction sees the
        // new row before commit.
        auto [a, err] = table->GetById(c, tx, attempt.Id);
        if (err) return err;
        if (!a) return errs::New("created article not read back");
        created = std::move(*a);
        id = attempt.Id;
        return {};
      },
      "articles.Create");
  if (err) return {{}, err};
  input.Id = id;
  log_.Infof(c, "Created article, articleId=%v", id);
  return {std::move(created), {}};
}

errs::Error articles::Update(const ctx::Context& c, const schema::ArticleInput& input) {
  if (auto err = validateArticleInput(c, input, true)) return err;
  auto table = db_->Articles();
  return db_->Write(c, [&](db::Tx& tx) { return table->Update(c, tx, input); }, "articles.Update");
}

errs::Error articles::Delete(const ctx::Context& c, const std::vector<std::optional<int64_t>>& ids) {
  // Nothing to delete is a success and opens no transaction.
  if (ids.empty()) return {};
  auto table = db_->Articles();
  return db_->Write(
      c,
      [&](db::Tx& tx) -> errs::Error {
        auto err = table->Delete(c, tx, ids);
        // Ids that match no row count as deleted, so repeating a delete succeeds.
        if (errs::Is(err, errs::ErrNoRows)) return {};
        return err;
      },
      "articles.Delete");
}

errs::Result<schema::Article> articles::GetArticleById(const ctx::Context& c, int64_t id) {
  auto table = db_->Articles();
  // Each read here is one statement: the transaction ends with it.
  auto [found, err] = db::ReadResult(*db_, c, [&](db::Tx& tx) {
    tx.LastStatementNext();
    return table->GetById(c, tx, id);
  });
  if (err) return {{}, err};
  // A missing row comes back as an empty value without an error, so it needs this check of its
  // own.
  if (!found) return {{}, errs::New(strs::Format("статья с id %v, не найдена ", id))};
  return {std::move(*found), {}};
}

errs::Result<std::vector<schema::Article>> articles::GetArticles(const ctx::Context& c,
                                                                 schema::ArticleTreeQuery query) {
  auto table = db_->Articles();
  return db::ReadResult(*db_, c, [&](db::Tx& tx) {
    tx.LastStatementNext();
    return table->GetByProjectId(c, tx, query);
  });
}

errs::Result<std::optional<std::vector<schema::ProjectArticlesTree>>> articles::GetArticlesTree(
    const ctx::Context& c, schema::ArticleTreeQuery query) {
  auto table = db_->Articles();
  auto [nodes, err] = db::ReadResult(*db_, c, [&](db::Tx& tx) {
    tx.LastStatementNext();
    return table->GetArticlesTree(c, tx, query);
  });
  if (err) return {std::nullopt, err};
  // An absent category list and an empty one both leave flat false; only a filter with at least
  // one id sets it.
  bool flat = query.CategoryIds && !query.CategoryIds->empty();
  return {buildArticlesTree(nodes, flat), {}};
}

errs::Result<Forest> articles::GetArticlesForest(const ctx::Context& c, const schema::ArticleTreeQuery& query) {
  auto table = db_->Articles();
  auto [rows, err] = db::ReadResult(*db_, c, [&](db::Tx& tx) {
    tx.LastStatementNext();
    return table->GetArticlesTreeRows(c, tx, query);
  });
  if (err) return {Forest(), err};
  // Must stay the same test as in GetArticlesTree, or the two calls would answer one query
  // differently.
  bool flat = query.CategoryIds && !query.CategoryIds->empty();
  return {Forest(std::move(rows), flat), {}};
}

// A failed row only lowers the count, and the returned error is always empty: of three rows, one
// absent and one refused, the result is 1.
errs::Result<int64_t> articles::Import(const ctx::Context& c,
                                       const std::vector<std::optional<schema::ArticleImportRow>>& rows) {
  int64_t count = 0;
  auto table = db_->Articles();
  for (const auto& row : rows) {
    if (!row) continue;
    // Each step runs only if err is still empty, so the first failure skips the later checks and
    // the write.
    errs::Error err = schema::CheckArticleId(row->ArticleId);
    if (!err) err = schema::CheckText("Title", row->Title);
    if (!err) err = schema::CheckText("Text", row->Text);
    if (!err) err = db_->Write(
        c,
        [&](db::Tx& tx) -> errs::Error {
          // Built inside the callback, so a rerun starts from the row again and not from an input
          // that Insert has changed.
          schema::ArticleInput input = schema::ArticleInputFrom(*row);
          // The lookup shares the transaction of the write that it chooses, update for an id that
          // exists and insert otherwise.
          auto [existing, err] = table->GetById(c, tx, row->ArticleId);
          if (err) return err;
          return existing ? table->Update(c, tx, input) : table->Insert(c, tx, input);
        },
        "articles.Import");
    if (err) {
      // The import reports failed rows to its operator and goes on.
      std::string line = err.Message() + "\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
      // Flushed per line, so the operator sees a failure while the import is still running.
      std::fflush(stdout);
      continue;
    }
    ++count;
  }
  return {count, {}};
}

}  // namespace articles
