/*
 * Runs the article statements against a real PostgreSQL database and checks what they store,
 * return and leave alone. The fixture opens the database, takes its articles table and wraps each
 * call in a write or read transaction. Tests set up states through plain SQL when the table's own
 * calls can't produce them, such as a sequence lagging behind the ids, deleted rows or fixed
 * times. Results are then read back through the table or by a scalar query that bypasses it.
 * Expected ids and row counts are exact, so a test relies on articles being empty when it starts.
 */
#include <gtest/gtest.h>

#include <limits>

#include <algorithm>
#include <set>

#include "database/postgres/articles_table.hpp"
#include "tests/support/pg_fixture.hpp"

namespace postgres {
namespace {

class ArticlesTablePgTest : public testsupport::SchemaPgTest {
 protected:
  // The base SetUp may skip or fail, and a return inside it leaves only that function. The check
  // here keeps the rest from running without a usable database.
  void SetUp() override {
    SchemaPgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    db_ = NewDB(testsupport::DBConfigFor(DSN()), cap_.logs);
    table_ = db_->Articles();
  }

  errs::Error write(const db::TxFunc& fn) { return db_->Write(c_, fn); }
  errs::Error read(const db::TxFunc& fn) { return db_->Readf(c_, fn); }

  // Content is derived from the title, so "full" is stored with "text of full" and a test can
  // check both from one name. Id is left unset, which makes Insert choose one.
  schema::ArticleInput input(std::string title, int64_t project = 1) {
    schema::ArticleInput in;
    in.Title = std::move(title);
    in.Content = "text of " + in.Title;
    in.ProjectId = project;
    return in;
  }
  // Inserts and returns the id.
  int64_t insert(schema::ArticleInput in) {
    // Insert writes the chosen id into its argument. Here that is this helper's own copy, so the
    // caller's input stays unchanged and the id travels back as the return value. EXPECT is used
    // since a gtest ASSERT can't return from a function with a result.
    auto err = write([&](db::Tx& tx) { return table_->Insert(c_, tx, in); });
    EXPECT_FALSE(err) << err.Message();
    return in.Id;
  }
  // An absent article gives an empty optional and no error, so tests can tell "not found" from a
  // failed read, which is reported here.
  std::optional<schema::Article> get(int64_t id) {
    std::optional<schema::Article> out;
    auto err = read([&](db::Tx& tx) {
      auto [a, err] = table_->GetById(c_, tx, id);
      out = std::move(a);
      return err;
    });
    EXPECT_FALSE(err) << err.Message();
    return out;
  }
  // The value comes back as the server's text, which is why tests compare with "5" for a count and
  // "t" or "f" for a boolean.
  std::string scalar(const std::string& sql) { return Database().Scalar(sql); }

  // The DB logs through this registry, so it outlives the DB.
  logs::Captured cap_ = logs::NewCaptured(logs::ERROR);
  ctx::Context c_ = ctx::New(ctx::Context::Background());
  db::DBPtr db_;
  std::shared_ptr<db::ArticlesTable> table_;
};

// setval with two arguments marks its value as used, so after setval 4 the next value is 5. With 7
// already stored, the new id must be 8, one past the highest, and not 5.
TEST_F(ArticlesTablePgTest, InsertMovesNewIdsPastTheHighestId) {
  // An imported id 7 that the sequence (at 5) never gave.
  ASSERT_EQ(Database().Exec("SELECT setval('articles_id_seq', 4)"), "");
  EXPECT_EQ(insert([&] { auto in = input("imported"); in.Id = 7; return in; }()), 7);
  EXPECT_EQ(scalar("SELECT last_value FROM articles_id_seq"), "4") << "a given id does not touch the sequence";

  // Calls Insert directly and not through the helper, because the check is on the id written into
  // the caller's own input.
  schema::ArticleInput in = input("new");
  ASSERT_FALSE(write([&](db::Tx& tx) { return table_->Insert(c_, tx, in); }));
  EXPECT_EQ(in.Id, 8) << "the caller sees the chosen id";
  EXPECT_EQ(insert(input("next")), 9);

  // The sequence ahead of the table: its value is used as it is.
  ASSERT_EQ(Database().Exec("SELECT setval('articles_id_seq', 49)"), "");
  // The sequence gives 50 while the highest stored id is 9, so no correction is needed and the
  // sequence stays at 50.
  EXPECT_EQ(insert(input("ahead")), 50);
  EXPECT_EQ(scalar("SELECT last_value FROM articles_id_seq"), "50");

  // The highest id counts deleted rows too.
  ASSERT_EQ(Database().Exec("UPDATE articles SET is_deleted = true WHERE id = 50;"
                            "SELECT setval('articles_id_seq', 10)"),
            "");
  // The sequence would give 11, but row 50 still occupies its id although it is flagged deleted,
  // so the result is 51.
  EXPECT_EQ(insert(input("after deleted")), 51);
}

// A row holding the largest bigint (stored before ids were bounded) must not
// make "highest plus one" overflow: creation goes on with free ids.
TEST_F(ArticlesTablePgTest, InsertGoesOnWhenTheLargestIdIsTaken) {
  // The sequence will offer 5, 6, 7 and so on, while 6 and the largest bigint are taken by the two
  // inserts that follow. That forces both the fallback from "highest plus one" and the skipping of
  // a taken value.
  ASSERT_EQ(Database().Exec("SELECT setval('articles_id_seq', 4)"), "");
  EXPECT_EQ(insert([&] { auto in = input("top"); in.Id = std::numeric_limits<int64_t>::max(); return in; }()),
            std::numeric_limits<int64_t>::max());
  EXPECT_EQ(insert([&] { auto in = input("six"); in.Id = 6; return in; }()), 6);
  EXPECT_EQ(insert(input("a")), 5) << "the sequence's own value is free";
  EXPECT_EQ(insert(input("b")), 7) << "past the taken 6";
  EXPECT_EQ(insert(input("c")), 8);
  // Two rows with given ids and three with chosen ones: no insert replaced another.
  EXPECT_EQ(scalar("SELECT count(*) FROM articles"), "5");
}

// Each field gets a distinct value, so a swapped column or parameter shows up as a mismatch.
TEST_F(ArticlesTablePgTest, InsertStoresTheInputButNotStatusOrEditor) {
  schema::ArticleInput in = input("full", 3);
  in.ParentId = 99;
  in.AccessLevel = schema::AccessLevelRoles;
  in.AccessRolesIds = std::vector<int64_t>{1, 2};
  // An empty list, unlike an absent one, must read back as an empty list and not as none.
  in.CategoryIds = std::vector<int64_t>{};
  in.TagIds = std::vector<int64_t>{5};
  in.CreatorId = 11;
  in.EditorId = 12;
  in.Status = "published";
  int64_t id = insert(in);

  auto a = get(id);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Title, "full");
  EXPECT_EQ(a->Content.Text, "text of full");
  EXPECT_EQ(a->ParentId, 99);
  EXPECT_EQ(a->AccessLevel, schema::AccessLevelRoles);
  EXPECT_EQ(a->AccessRolesIds, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(a->CategoryIds, std::vector<int64_t>{});
  EXPECT_EQ(a->TagIds, std::vector<int64_t>{5});
  EXPECT_EQ(a->ProjectId, 3);
  EXPECT_EQ(a->CreatorId, 11);
  EXPECT_EQ(a->Status, "draft") << "the column default, not the input's status";
  EXPECT_FALSE(a->EditorId);
  EXPECT_FALSE(a->ProjectIds) << "never stored, never read";
  ASSERT_TRUE(a->CreatedAt && a->UpdatedAt);
  // The minute of slack covers clock differences and the run itself, while a time zone mistake of
  // whole hours would still fail.
  EXPECT_LT(std::abs(a->CreatedAt->UnixMilli() - fields::Timestamp::Now().UnixMilli()), 60'000)
      << "stored times read back as the same instants";
}

// Attachments and replies both hang off the article, so joining both multiplies rows: two
// attachments and two live replies give four combinations. The sizes checked below show that each
// part is still reported once.
TEST_F(ArticlesTablePgTest, GetByIdAggregatesAttachmentsAndLiveQuickReplies) {
  int64_t id = insert(input("with parts"));
  int64_t bare = insert(input("bare"));
  ASSERT_EQ(Database().Exec(
                "INSERT INTO attachments (article_id, type, name, description, path, size, image_width, created_at) "
                "VALUES (" + std::to_string(id) + ", 'image', 'a.png', 'A', '/a', 10, 640, '2024-01-02 03:04:05.678'),"
                "(" + std::to_string(id) + ", 'file', 'b.txt', 'B', '/b', 20, NULL, now());"
                "INSERT INTO quick_replies (article_id, text, creator_id, created_at, is_deleted) VALUES "
                "(" + std::to_string(id) + ", 'one', 4, '2024-05-06 07:08:09.123456', false),"
                "(" + std::to_string(id) + ", 'two', NULL, now(), false),"
                "(" + std::to_string(id) + ", 'gone', NULL, now(), true)"),
            "");

  auto a = get(id);
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->Content.Attachments);
  ASSERT_EQ(a->Content.Attachments->size(), 2u) << "each attachment once, however many replies join it";
  ASSERT_TRUE(a->QuickReplies);
  ASSERT_EQ(a->QuickReplies->size(), 2u) << "the deleted reply is left out";

  auto att = *a->Content.Attachments;
  // Sorted by id because the test doesn't rely on the order in which the server aggregates the
  // parts.
  std::sort(att.begin(), att.end(), [](auto& x, auto& y) { return x.Id < y.Id; });
  EXPECT_EQ(att[0].Name, "a.png");
  EXPECT_EQ(att[0].ArticleId, id);
  EXPECT_EQ(att[0].ImageWidth, 640);
  EXPECT_FALSE(att[0].ImageHeight);
  // The stored 03:04:05.678 read as UTC, to the millisecond.
  EXPECT_EQ(att[0].CreatedAt, fields::Timestamp::FromUnixMilli(1704164645678));
  EXPECT_EQ(att[1].Size, 20);

  // Nested times are the instants the reply itself reads as.
  auto replies = *a->QuickReplies;
  std::sort(replies.begin(), replies.end(), [](auto& x, auto& y) { return x.Id < y.Id; });
  // The same reply is also read through its own table, to compare the time that came as nested
  // JSON with the one read from a plain column.
  schema::QuickReply direct;
  ASSERT_FALSE(read([&](db::Tx& tx) -> errs::Error {
    auto [r, err] = db_->QuickReplies()->GetById(c_, tx, replies[0].Id);
    if (r) direct = *r;
    return err;
  }));
  EXPECT_EQ(replies[0].Text, "one");
  EXPECT_EQ(replies[0].ArticleId, id);
  EXPECT_EQ(replies[0].CreatorId, 4);
  ASSERT_TRUE(replies[0].CreatedAt && direct.CreatedAt && replies[0].UpdatedAt);
  EXPECT_EQ(replies[0].CreatedAt->UnixMilli(), direct.CreatedAt->UnixMilli());
  // The column holds .123456 seconds, and the fraction is cut to 123 milliseconds.
  EXPECT_EQ(replies[0].CreatedAt->UnixMilli(), 1714979289123);
  EXPECT_FALSE(replies[1].CreatorId);

  auto b = get(bare);
  ASSERT_TRUE(b);
  // An article without parts has empty lists, not absent ones, so both optionals must be set
  // before they are dereferenced.
  ASSERT_TRUE(b->Content.Attachments && b->QuickReplies);
  EXPECT_TRUE(b->Content.Attachments->empty());
  EXPECT_TRUE(b->QuickReplies->empty());

  EXPECT_FALSE(get(12345)) << "no row: none and no error";
  ASSERT_EQ(Database().Exec("UPDATE articles SET is_deleted = true WHERE id = " + std::to_string(bare)), "");
  EXPECT_TRUE(get(bare)) << "a deleted article still reads";
}

TEST_F(ArticlesTablePgTest, UpdateRewritesButKeepsCreatorAndDeletion) {
  schema::ArticleInput in = input("before");
  in.CreatorId = 3;
  int64_t id = insert(in);
  ASSERT_EQ(Database().Exec("UPDATE articles SET is_deleted = true WHERE id = " + std::to_string(id)), "");

  // CreatorId 99 is passed on purpose: it must be ignored, and the creator 3 from the insert must
  // remain.
  schema::ArticleInput up = input("after", 2);
  up.Id = id;
  up.CreatorId = 99;
  up.EditorId = 8;
  up.Status = "published";
  up.CategoryIds = std::vector<int64_t>{1};
  ASSERT_FALSE(write([&](db::Tx& tx) { return table_->Update(c_, tx, up); }));
  auto a = get(id);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Title, "after");
  EXPECT_EQ(a->ProjectId, 2);
  EXPECT_EQ(a->Status, "published");
  EXPECT_EQ(a->EditorId, 8);
  EXPECT_EQ(a->CategoryIds, std::vector<int64_t>{1});
  EXPECT_EQ(a->CreatorId, 3);
  // Updating a deleted row changes its fields but doesn't bring it back.
  EXPECT_EQ(scalar("SELECT is_deleted FROM articles WHERE id = " + std::to_string(id)), "t");

  up.Id = 4242;
  EXPECT_FALSE(write([&](db::Tx& tx) { return table_->Update(c_, tx, up); })) << "no row is no error";
}

// The rows differ in project, status, creator, categories and deletion, so each case below is
// decided by one of these. An article is visible in the tree when it is published in an asked
// project or was created by the user, and is not deleted. For project 1 and user 5 that gives 1
// and 6 as published, 2 and 3 as own. Row 4 is in another project, 5 is deleted and 7 is someone
// else's draft.
TEST_F(ArticlesTablePgTest, TreeAndProjectListsFollowTheAccessRule) {
  // id, project, status, creator, categories, deleted
  ASSERT_EQ(Database().Exec(
                "INSERT INTO articles (id, project_id, title, article_status, creator_id, category_ids, is_deleted, "
                "parent_id) VALUES "
                "(1, 1, 'pub p1', 'published', 9, '{4,9}', false, NULL),"
                "(2, 1, 'own draft p1', 'draft', 5, NULL, false, 1),"
                "(3, 2, 'own draft p2', 'draft', 5, '{3}', false, NULL),"
                "(4, 2, 'pub p2', 'published', 9, NULL, false, NULL),"
                "(5, 1, 'deleted', 'published', 5, '{4}', true, NULL),"
                "(6, 1, 'pub p1 cat 9', 'published', 9, '{9}', false, NULL),"
                "(7, 1, 'other draft', 'draft', 9, NULL, false, NULL)"),
            "");
  struct tc {
    const char* name;
    schema::ArticleTreeQuery q;
    std::set<int64_t> tree;
  };
  // Takes the user before the categories, the reverse of the order in ArticleTreeQuery, so that
  // most cases can leave the categories out.
  auto q = [](schema::IdList p, std::optional<int64_t> user, schema::IdList cats = std::nullopt,
              std::string status = "") { return schema::ArticleTreeQuery{p, cats, user, status}; };
  std::vector<int64_t> p1{1};
  // In the overlap case, row 1 with {4,9} matches on 4 and row 3 with {3} on 3. Row 2 has no
  // categories and row 6 only 9, so the filter drops them even though the user may see them.
  std::vector<tc> cases = {
      {"anonymous sees published of the projects", q(p1, std::nullopt), {1, 6}},
      {"creator sees own anywhere", q(p1, 5), {1, 2, 3, 6}},
      {"category overlap", q(p1, 5, std::vector<int64_t>{3, 4}), {1, 3}},
      {"empty categories mean all", q(p1, 5, std::vector<int64_t>{}), {1, 2, 3, 6}},
      {"status equality", q(p1, 5, std::nullopt, "draft"), {2, 3}},
      {"no projects, no user", q(std::nullopt, std::nullopt), {}},
  };
  for (const auto& t : cases) {
    // Adds the case name to any failure in this round of the loop.
    SCOPED_TRACE(t.name);
    std::vector<std::shared_ptr<schema::ArticlesTreeNode>> nodes;
    ASSERT_FALSE(read([&](db::Tx& tx) {
      auto [n, err] = table_->GetArticlesTree(c_, tx, t.q);
      nodes = std::move(n);
      return err;
    }));
    std::set<int64_t> ids;
    for (const auto& n : nodes) ids.insert(n->Id);
    EXPECT_EQ(ids, t.tree);
    // Row 2 is the one with a parent, so its fields are checked in each case that returns it.
    for (const auto& n : nodes) {
      if (n->Id == 2) {
        EXPECT_EQ(n->ParentId, 1);
        EXPECT_EQ(n->Title, "own draft p1");
        EXPECT_EQ(n->Status, "draft");
        EXPECT_EQ(n->ProjectId, 1);
      }
    }
  }

  // The project list: the user's own articles only within the projects asked.
  auto list = [&](schema::ArticleTreeQuery query) {
    std::vector<schema::Article> out;
    EXPECT_FALSE(read([&](db::Tx& tx) {
      auto [l, err] = table_->GetByProjectId(c_, tx, query);
      out = std::move(l);
      return err;
    }));
    return out;
  };
  // The filters here match no row, so a list that applied them would come back empty.
  auto got = list(q(p1, 5, std::vector<int64_t>{77}, "nothing matches"));
  std::set<int64_t> ids;
  for (const auto& a : got) {
    ids.insert(a.Id);
    EXPECT_FALSE(a.Title.empty());
    EXPECT_TRUE(a.Content.Text.empty());
    EXPECT_FALSE(a.Content.Attachments);
    // The matched rows are in project 1, so 0 shows that the list doesn't fill this field. The
    // title is filled, while content and times stay at their defaults.
    EXPECT_EQ(a.ProjectId, 0);
    EXPECT_FALSE(a.CreatedAt);
  }
  // Row 3 is the user's own but in project 2, so it is missing here although the tree shows it.
  EXPECT_EQ(ids, (std::set<int64_t>{1, 2, 6})) << "categories and status are not used";
  // With no project asked, empty or absent, even the user's own articles are not listed.
  EXPECT_TRUE(list(q(std::vector<int64_t>{}, 5)).empty());
  EXPECT_TRUE(list(q(std::nullopt, 5)).empty());
}

// The tree reads its numbers straight from the server's text: signs and the
// ends of the bigint range come back exactly, a NULL parent as none.
TEST_F(ArticlesTablePgTest, TreeRowsReadEveryBigint) {
  ASSERT_EQ(Database().Exec(
                "INSERT INTO articles (id, project_id, title, article_status, creator_id, is_deleted, parent_id) VALUES "
                "(-9223372036854775808, -3, 'min', 'draft', 5, false, NULL),"
                "(-5, 9223372036854775807, 'neg', 'published', 5, false, -9223372036854775808),"
                "(9223372036854775807, 0, 'max', 'draft', 5, false, 0)"),
            "");
  db::TreeRows rows;
  ASSERT_FALSE(read([&](db::Tx& tx) {
    // No projects are asked, so the three rows are found only because user 5 created them.
    auto [r, err] = table_->GetArticlesTreeRows(c_, tx, schema::ArticleTreeQuery{std::nullopt, std::nullopt, 5, ""});
    rows = std::move(r);
    return err;
  }));
  ASSERT_EQ(rows.rows.size(), 3u);
  const auto& r = rows.rows;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min(), kMax = std::numeric_limits<int64_t>::max();
  // Rows are checked by position, so they must come back in ascending id order, the order they
  // were inserted in.
  EXPECT_EQ(r[0].Id, kMin);
  EXPECT_FALSE(r[0].HasParent);
  EXPECT_EQ(r[0].ProjectId, -3);
  EXPECT_EQ(r[0].Title, "min");
  EXPECT_EQ(r[1].Id, -5);
  EXPECT_TRUE(r[1].HasParent);
  EXPECT_EQ(r[1].ParentId, kMin);
  EXPECT_EQ(r[1].ProjectId, kMax);
  EXPECT_EQ(r[1].Status, "published");
  EXPECT_EQ(r[2].Id, kMax);
  // A stored parent of 0 is still a parent: HasParent, not the number, tells it from NULL.
  EXPECT_TRUE(r[2].HasParent);
  EXPECT_EQ(r[2].ParentId, 0);
  EXPECT_EQ(r[2].ProjectId, 0);
}

TEST_F(ArticlesTablePgTest, DeleteFlagsListedIds) {
  int64_t a = insert(input("a"));
  int64_t b = insert(input("b"));
  // The absent entry and the unknown id 99 must neither fail the statement nor keep the listed
  // article from being flagged.
  ASSERT_FALSE(write([&](db::Tx& tx) { return table_->Delete(c_, tx, {a, std::nullopt, 99}); }));
  EXPECT_EQ(scalar("SELECT is_deleted AND deleted_at IS NOT NULL FROM articles WHERE id = " + std::to_string(a)), "t");
  EXPECT_EQ(scalar("SELECT is_deleted FROM articles WHERE id = " + std::to_string(b)), "f");
  EXPECT_EQ(nullableIdArray({1, std::nullopt, 3}).text, "{1,NULL,3}");
}

}  // namespace
}  // namespace postgres
