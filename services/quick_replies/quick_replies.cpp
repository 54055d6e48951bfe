/*
 * Stores, changes, removes and reads the quick replies of articles. Each method takes the table
 * from the database object and runs its statements inside a transaction: Write for changes,
 * ReadResult for reads. Input is checked before a transaction is opened, and a successful create
 * or delete is logged once Write has returned without an error.
 */
#include "services/quick_replies/quick_replies.hpp"

#include "schema/error.hpp"
#include "schema/validate.hpp"

namespace quick_replies {

QuickRepliesPtr newQuickReplies(const std::shared_ptr<logs::Logs>& logs, db::DBPtr db) {
  return std::make_shared<quickReplies>(logs->Get("quickReplies"), std::move(db));
}

errs::Result<schema::QuickReply> quickReplies::Create(const ctx::Context& c, const schema::QuickReplyInput& input) {
  // A reply belongs to an article; refuse before the database sees it.
  if (!input.ArticleId) return {{}, schema::NewInvalidError("no article id")};
  if (auto err = schema::CheckText("Text", input.Text)) return {{}, err};
  auto table = db_->QuickReplies();
  // Lives outside the lambda so that the row read inside the transaction can be returned after it;
  // it is handed out only if Write succeeds.
  schema::QuickReply created;
  auto err = db_->Write(
      c,
      [&](db::Tx& tx) -> errs::Error {
        auto [id, err] = table->Insert(c, tx, input);
        if (err) return err;
        // Read back by the id this insert chose: "the newest reply of the
        // article" may be another caller's under concurrency.
        auto [r, gerr] = table->GetById(c, tx, id);
        if (gerr) return gerr;
        if (!r) return errs::New("created quick reply not read back");
        created = std::move(*r);
        return {};
      },
      "quickReplies.Create");
  if (err) return {{}, err};
  // Dereferencing ArticleId relies on the check at the top of the method.
  log_.Infof(c, "Создан быстрый ответ для статьи id=%v", *input.ArticleId);
  return {std::move(created), {}};
}

errs::Error quickReplies::Update(const ctx::Context& c, const schema::QuickReplyInput& input, int64_t id) {
  if (auto err = schema::CheckText("Text", input.Text)) return err;
  auto table = db_->QuickReplies();
  return db_->Write(c, [&](db::Tx& tx) { return table->Update(c, tx, input, id); }, "quickReplies.Update");
}

errs::Error quickReplies::Delete(const ctx::Context& c, int64_t id) {
  auto table = db_->QuickReplies();
  auto err = db_->Write(
      c,
      [&](db::Tx& tx) -> errs::Error {
        auto err = table->Delete(c, tx, id);
        // A missing reply counts as deleted, so repeating a delete gives no error. Update has no
        // such exception and returns the table's error as it is.
        if (errs::Is(err, errs::ErrNoRows)) return {};
        return err;
      },
      "quickReplies.Delete");
  if (err) return err;
  log_.Infof(c, "Удален быстрый ответ id=%v", id);
  return {};
}

errs::Result<std::optional<std::vector<schema::QuickReply>>> quickReplies::GetQuickRepliesByArticleId(
    const ctx::Context& c, int64_t articleId) {
  auto table = db_->QuickReplies();
  // One statement each: the transaction ends with it.
  return db::ReadResult(*db_, c, [&](db::Tx& tx) {
    tx.LastStatementNext();
    return table->GetByArticleId(c, tx, articleId);
  });
}

errs::Result<schema::QuickReply> quickReplies::GetQuickReplyById(const ctx::Context& c, int64_t id) {
  auto table = db_->QuickReplies();
  auto [found, err] = db::ReadResult(*db_, c, [&](db::Tx& tx) {
    tx.LastStatementNext();
    return table->GetById(c, tx, id);
  });
  if (err) return {{}, err};
  // The read itself succeeded but found no row; this turns the empty optional into an error before
  // it is dereferenced below.
  if (!found) return {{}, errs::New(strs::Format("быстрый ответ с id %v не найден", id))};
  return {std::move(*found), {}};
}

}  // namespace quick_replies
