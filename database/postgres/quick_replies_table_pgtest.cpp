/*
 * Runs the quick replies table against a real PostgreSQL schema. The fixture opens a DB on the
 * test database, and its helpers wrap each table call in a transaction of its own. Raw SQL through
 * Database() prepares states that the table's methods cannot produce and checks columns that they
 * do not return.
 */
#include <gtest/gtest.h>

#include "database/postgres/quick_replies_table.hpp"
#include "tests/support/pg_fixture.hpp"

namespace postgres {
namespace {

class QuickRepliesTablePgTest : public testsupport::SchemaPgTest {
 protected:
  void SetUp() override {
    SchemaPgTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it must be
    // checked here before DSN() is used to open a DB.
    if (IsSkipped() || HasFatalFailure()) return;
    db_ = NewDB(testsupport::DBConfigFor(DSN()), cap_.logs);
    table_ = db_->QuickReplies();
  }

  // Inserts in a write transaction and returns the new id. The id is copied out through a captured
  // variable because the callback can return only the error.
  int64_t insert(schema::QuickReplyInput in) {
    int64_t id = 0;
    auto err = db_->Write(c_, [&](db::Tx& tx) {
      auto [got, err] = table_->Insert(c_, tx, in);
      id = got;
      return err;
    });
    EXPECT_FALSE(err) << err.Message();
    return id;
  }
  // Runs f in a read transaction and hands back its value alone. An error fails the test but does
  // not stop it, so the value may then be a default one.
  template <class F>
  auto read(F&& f) {
    std::invoke_result_t<F, db::Tx&> out;
    auto err = db_->Readf(c_, [&](db::Tx& tx) {
      out = f(tx);
      return out.err;
    });
    EXPECT_FALSE(err) << err.Message();
    return std::move(out.value);
  }
  std::string scalar(const std::string& sql) { return Database().Scalar(sql); }

  // The DB logs through this registry, so it outlives the DB.
  logs::Captured cap_ = logs::NewCaptured(logs::ERROR);
  ctx::Context c_ = ctx::New(ctx::Context::Background());
  db::DBPtr db_;
  std::shared_ptr<db::QuickRepliesTable> table_;
};

TEST_F(QuickRepliesTablePgTest, InsertKeepsIdsAboveEveryRow) {
  EXPECT_EQ(insert({7, 5, "first", 2}), 1) << "the sequence's value; the input's id is ignored";
  // Sets up a sequence that lags behind the table: the next value is 3 while a deleted row already
  // holds id 100.
  ASSERT_EQ(Database().Exec("INSERT INTO quick_replies (id, article_id, text, is_deleted) VALUES (100, 5, 'x', true);"
                            "SELECT setval('quick_replies_id_seq', 2)"),
            "");
  EXPECT_EQ(insert({0, 5, "second", std::nullopt}), 101) << "past the highest id, deleted rows included";
  // The previous insert left the sequence at 101, so nextval gives 102 and needs no correction.
  EXPECT_EQ(insert({0, 5, "third", std::nullopt}), 102);
  EXPECT_EQ(scalar("SELECT text || '/' || creator_id || '/' || is_deleted FROM quick_replies WHERE id = 1"),
            "first/2/false");
}

TEST_F(QuickRepliesTablePgTest, ReadsSkipDeletedRows) {
  int64_t a = insert({0, 5, "a", std::nullopt});
  int64_t b = insert({0, 5, "b", std::nullopt});
  int64_t gone = insert({0, 5, "gone", std::nullopt});
  int64_t other = insert({0, 6, "other", std::nullopt});
  // Creation order differs from id order: the list goes by creation time.
  ASSERT_EQ(Database().Exec("UPDATE quick_replies SET created_at = now() - interval '1 hour' WHERE id = " +
                            std::to_string(b) + ";" + "UPDATE quick_replies SET is_deleted = true WHERE id = " +
                            std::to_string(gone)),
            "");

  auto list = read([&](db::Tx& tx) { return table_->GetByArticleId(c_, tx, 5); });
  // Must be an ASSERT, since the lines below dereference the optional.
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Id, b);
  EXPECT_EQ((*list)[1].Id, a);
  EXPECT_EQ((*list)[1].ArticleId, 5);
  EXPECT_TRUE((*list)[1].CreatedAt && (*list)[1].UpdatedAt);
  // An article without replies gives an absent list, not an empty one.
  EXPECT_FALSE(read([&](db::Tx& tx) { return table_->GetByArticleId(c_, tx, 77); })) << "none: absent";

  EXPECT_FALSE(read([&](db::Tx& tx) { return table_->GetById(c_, tx, gone); }));
  EXPECT_FALSE(read([&](db::Tx& tx) { return table_->GetById(c_, tx, 999); }));
  auto last = read([&](db::Tx& tx) { return table_->GetByLastInsertId(c_, tx, 5); });
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Id, b) << "the highest live id";
  EXPECT_EQ(read([&](db::Tx& tx) { return table_->GetById(c_, tx, other); })->Text, "other");
}

TEST_F(QuickRepliesTablePgTest, UpdateWritesAbsentValuesAsNullAndSparesDeletedRows) {
  int64_t id = insert({0, 5, "a", 3});
  // The 12345 in the input must have no effect: the row is chosen by the last argument.
  ASSERT_FALSE(db_->Write(c_, [&](db::Tx& tx) { return table_->Update(c_, tx, {12345, std::nullopt, "b", std::nullopt}, id); }));
  // In SQL, joining text with NULL gives NULL, so coalesce is needed to see which column is null.
  EXPECT_EQ(scalar("SELECT coalesce(article_id::text, 'null') || '/' || text || '/' || coalesce(creator_id::text, "
                   "'null') FROM quick_replies WHERE id = " + std::to_string(id)),
            "null/b/null");

  ASSERT_FALSE(db_->Write(c_, [&](db::Tx& tx) { return table_->Delete(c_, tx, id); }));
  std::string deletedAt = scalar("SELECT deleted_at FROM quick_replies WHERE id = " + std::to_string(id));
  EXPECT_FALSE(deletedAt.empty());
  // The update of a deleted row reports no error, so only the unchanged text "b" read below shows
  // that nothing was written.
  ASSERT_FALSE(db_->Write(c_, [&](db::Tx& tx) { return table_->Update(c_, tx, {0, 5, "c", 1}, id); }));
  EXPECT_EQ(scalar("SELECT text FROM quick_replies WHERE id = " + std::to_string(id)), "b");
  EXPECT_FALSE(db_->Write(c_, [&](db::Tx& tx) { return table_->Delete(c_, tx, 4242); })) << "no row is no error";
}

}  // namespace
}  // namespace postgres
