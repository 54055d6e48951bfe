/*
 * Stores quick replies in PostgreSQL, where a deleted reply stays in the table with its is_deleted
 * flag set. The table's methods run their statements through the caller's db::Tx, so the caller
 * decides what commits together. Insert takes an id from NextId, corrects it against the ids
 * present and only then writes the row. The two single-row reads share getOne, and a missing row
 * comes back as an empty optional without an error.
 */
#include "database/postgres/quick_replies_table.hpp"

#include "database/postgres/postgres.hpp"

namespace postgres {

namespace {

constexpr std::string_view kNextId = "SELECT nextval('quick_replies_id_seq')";
// There is no is_deleted filter here on purpose of the id check: a deleted row still occupies its
// primary id, so it must count towards the highest one.
constexpr std::string_view kMaxId = "SELECT id FROM quick_replies ORDER BY id DESC LIMIT 1";
// After setval with N the sequence counts N as used, so the following nextval gives N + 1.
constexpr std::string_view kSetId = "SELECT setval('quick_replies_id_seq', $1)";

constexpr std::string_view kInsert = R"(
INSERT INTO quick_replies (
	id, article_id, text, creator_id, created_at, updated_at, is_deleted
) VALUES (
	:id, :article_id, :text, :creator_id, now(), now(), false
))";

// The is_deleted condition makes an update of a deleted reply match no row, so its text stays as
// it was.
constexpr std::string_view kUpdate = R"(
UPDATE quick_replies SET
	article_id = :article_id,
	text = :text,
	creator_id = :creator_id,
	updated_at = now()
WHERE id = :id AND is_deleted = false)";

constexpr std::string_view kGetById = R"(
SELECT id, article_id, text, creator_id, created_at, updated_at
FROM quick_replies
WHERE id = $1 AND is_deleted = false)";

constexpr std::string_view kByArticle = R"(
SELECT id, article_id, text, creator_id, created_at, updated_at
FROM quick_replies
WHERE article_id = $1 AND is_deleted = false
ORDER BY created_at ASC)";

// Orders by id and not by created_at, so the result can differ from the last element of the
// kByArticle list.
constexpr std::string_view kLastOfArticle = R"(
SELECT id, article_id, text, creator_id, created_at, updated_at
FROM quick_replies
WHERE article_id = $1 AND is_deleted = false
ORDER BY id DESC LIMIT 1)";

// The row is matched by id alone, so deleting an already deleted reply succeeds again and moves
// deleted_at forward.
constexpr std::string_view kDelete = R"(
UPDATE quick_replies
SET is_deleted = true, deleted_at = now()
WHERE id = $1)";

// Runs a query of one int64 argument that yields at most one row. It turns ErrNoRows into an empty
// optional, so callers must test both the error and the optional before using the reply.
errs::Result<std::optional<schema::QuickReply>> getOne(const ctx::Context& c, db::Tx& tx, std::string_view sql,
                                                       int64_t arg) {
  schema::QuickReply r;
  if (auto err = tx.Get(c, r, sql, arg)) {
    if (errs::Is(err, errs::ErrNoRows)) return {std::nullopt, {}};
    return {std::nullopt, err};
  }
  return {std::move(r), {}};
}

}  // namespace

errs::Result<int64_t> quickRepliesTable::NextId(const ctx::Context& c, db::Tx& tx) {
  int64_t id = 0;
  auto err = tx.Get(c, id, kNextId);
  return {id, err};
}

errs::Result<int64_t> quickRepliesTable::Insert(const ctx::Context& c, db::Tx& tx,
                                                const schema::QuickReplyInput& input) {
  auto [id, err] = NextId(c, tx);
  if (err) return {0, err};
  // Keep new ids above every id present, whatever the sequence says.
  std::vector<int64_t> max;
  if (auto err = tx.Select(c, max, kMaxId)) return {0, err};
  // The list is empty only when the table has no rows, and then the sequence's value stands.
  // Example: nextval gives 3 while the highest id is 100, so id becomes 101.
  if (!max.empty() && max[0] >= id) {
    id = max[0] + 1;
    // Moves the sequence up to the corrected id; otherwise later calls would keep drawing values
    // below the existing rows.
    if (auto err = tx.Exec(c, kSetId, id).err) return {0, err};
  }
  // The id comes from the steps above; any id carried by the input is not used.
  quickReplyTemp row{id, input.ArticleId, input.Text, input.CreatorId};
  if (auto err = tx.ExecNamed(c, kInsert, row).err) return {0, err};
  return {id, {}};
}

errs::Error quickRepliesTable::Update(const ctx::Context& c, db::Tx& tx, const schema::QuickReplyInput& input,
                                      int64_t id) {
  // The keys must match the :names in kUpdate. The id is the separate parameter, not the one in
  // the input, and an absent article or creator is written as NULL.
  db::NamedArgs args{
      {"id", db::Arg(id)},
      {"article_id", db::Arg(input.ArticleId)},
      {"text", db::Arg(input.Text)},
      {"creator_id", db::Arg(input.CreatorId)},
  };
  return tx.ExecNamed(c, kUpdate, args).err;
}

errs::Result<std::optional<schema::QuickReply>> quickRepliesTable::GetById(const ctx::Context& c, db::Tx& tx,
                                                                           int64_t id) {
  return getOne(c, tx, kGetById, id);
}

errs::Result<std::optional<schema::QuickReply>> quickRepliesTable::GetByLastInsertId(const ctx::Context& c,
                                                                                     db::Tx& tx,
                                                                                     int64_t articleId) {
  return getOne(c, tx, kLastOfArticle, articleId);
}

errs::Result<std::optional<std::vector<schema::QuickReply>>> quickRepliesTable::GetByArticleId(const ctx::Context& c,
                                                                                              db::Tx& tx,
                                                                                              int64_t articleId) {
  std::vector<schema::QuickReply> rows;
  if (auto err = tx.Select(c, rows, kByArticle, articleId)) {
    if (errs::Is(err, errs::ErrNoRows)) return {std::nullopt, {}};
    return {std::nullopt, err};
  }
  // An empty list is reported as an absent one, so a present optional always holds at least one
  // reply.
  if (rows.empty()) return {std::nullopt, {}};
  return {std::move(rows), {}};
}

errs::Error quickRepliesTable::Delete(const ctx::Context& c, db::Tx& tx, int64_t id) {
  return tx.Exec(c, kDelete, id).err;
}

std::shared_ptr<db::QuickRepliesTable> DB::QuickReplies() {
  // One instance serves every caller and every DB, which works because the table keeps no state
  // and receives its transaction with each call.
  static const auto table = std::make_shared<quickRepliesTable>();
  return table;
}

}  // namespace postgres
