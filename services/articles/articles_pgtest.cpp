/*
 * Runs the articles service against a real PostgreSQL database and checks both what its calls
 * return and what the table holds afterwards. SetUp builds a new service for each test on the
 * database the fixture provides. Rows the service would not create itself are put in with direct
 * SQL, and scalar() reads results back the same way, so the service is not its own witness. The
 * exact counts and ids expected here need an articles table that is empty when a test starts.
 */
#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <limits>
#include <set>
#include <thread>

#include "schema/error.hpp"
#include "schema/validate.hpp"
#include "services/articles/articles.hpp"
#include "tests/support/pg_fixture.hpp"

namespace articles {
namespace {

class ArticlesPgTest : public testsupport::SchemaPgTest {
 protected:
  void SetUp() override {
    SchemaPgTest::SetUp();
    // A fatal assertion or a skip inside the base SetUp ends just that function, so it has to be
    // looked for here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // ImportStoresRowByRow leaves this trigger on the table. Dropping it here keeps it from
    // refusing rows in a later test, and the raised message level silences the notice PostgreSQL
    // sends when there is no such trigger.
    ASSERT_EQ(Database().Exec("SET client_min_messages = warning; DROP TRIGGER IF EXISTS refuse_bad ON articles"), "");
    auto cfg = testsupport::DBConfigFor(DSN());
    // Kept small because some tests force retries: one import row fails on every attempt, and the
    // concurrent creates collide on purpose.
    cfg.RetryMillis = 5;
    database_ = NewDB(cfg, cap_.logs);
    service_ = newArticles(cap_.logs, database_);
  }

  // An input that passes validation as it stands; tests then change the fields they are about. It
  // is static so that lambdas can call it without capturing the fixture.
  static schema::ArticleInput input(std::string title, int64_t project = 1) {
    schema::ArticleInput in;
    in.Title = std::move(title);
    in.Content = "body";
    in.ProjectId = project;
    return in;
  }
  // Uses EXPECT because ASSERT cannot return from a function with a result; after a failure the
  // test goes on with the id of the empty result. The input is a copy, so a test that looks at the
  // id written back into it has to call the service directly.
  int64_t create(schema::ArticleInput in) {
    auto [a, err] = service_->Create(c_, in);
    EXPECT_FALSE(err) << err.Message();
    return a.Id;
  }
  std::string scalar(const std::string& sql) { return Database().Scalar(sql); }

  // Declared ahead of the database and the service, which are built with its logs, so it is
  // destroyed after them.
  logs::Captured cap_ = logs::NewCaptured(logs::Level(0));
  ctx::Context c_ = ctx::New(ctx::Context::Background());
  db::DBPtr database_;
  ArticlesPtr service_;
};

// Most cases break several rules at once, and the expected text shows which check answered first.
// "title before roles" has an empty title, a role level and project 0, yet gets "no title"; the
// next cases repair one problem at a time until "no project id" is left.
TEST_F(ArticlesPgTest, ValidationRunsInItsFixedOrder) {
  int64_t existing = create(input("existing"));
  auto with = [](std::function<void(schema::ArticleInput&)> f) {
    schema::ArticleInput in = input("t");
    f(in);
    return in;
  };
  struct tc {
    const char* name;
    bool update;
    schema::ArticleInput in;
    std::string code, text;
  };
  std::vector<tc> cases = {
      {"update without id, before anything else", true, with([](auto& in) { in.Title = ""; }), "not_found",
       "wrong article id"},
      {"update of a missing id", true, with([](auto& in) { in.Id = 777; }), "not_found",
       "article for update not found"},
      {"missing parent", false, with([](auto& in) { in.ParentId = 778; in.Title = ""; }), "not_found",
       "parent article not found"},
      {"title before roles", false,
       with([](auto& in) { in.Title = ""; in.AccessLevel = schema::AccessLevelRoles; in.ProjectId = 0; }),
       "invalid", "no title"},
      {"roles before project", false,
       with([](auto& in) { in.AccessLevel = schema::AccessLevelRoles; in.AccessRolesIds = std::vector<int64_t>{}; in.ProjectId = 0; }),
       "invalid", "no access role ids"},
      {"project", false,
       with([](auto& in) { in.AccessLevel = schema::AccessLevelRoles; in.AccessRolesIds = std::vector<int64_t>{1}; in.ProjectId = 0; }),
       "invalid", "no project id"},
  };
  for (auto& t : cases) {
    SCOPED_TRACE(t.name);
    errs::Error err;
    if (t.update) {
      err = service_->Update(c_, t.in);
    } else {
      err = service_->Create(c_, t.in).err;
    }
    ASSERT_TRUE(err);
    // The error must be a domain error carrying a code, not just some failure. The assertion below
    // is fatal because e is dereferenced right after it.
    const auto* e = err.As<schema::Error>();
    ASSERT_NE(e, nullptr) << err.Message();
    EXPECT_EQ(e->Code, t.code);
    EXPECT_EQ(e->Text, t.text);
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM articles"), "1") << "nothing stored by a refused call";

  // Accepted: a deleted parent, a parent in another project, level 2 with roles.
  ASSERT_EQ(Database().Exec("UPDATE articles SET is_deleted = true"), "");
  auto ok = with([&](auto& in) {
    in.ParentId = existing;
    in.ProjectId = 9;
    in.AccessLevel = schema::AccessLevelRoles;
    in.AccessRolesIds = std::vector<int64_t>{3};
  });
  EXPECT_NE(create(ok), 0);
  auto upd = with([&](auto& in) { in.Id = existing; in.Title = "renamed"; });
  EXPECT_FALSE(service_->Update(c_, upd)) << "a deleted article can be updated";
  EXPECT_EQ(scalar("SELECT title FROM articles WHERE id = " + std::to_string(existing)), "renamed");
}

// Input the database would store wrongly is refused with a domain error
// naming the problem, and nothing is stored.
TEST_F(ArticlesPgTest, InputTheDatabaseCannotHoldIsRefused) {
  int64_t existing = create(input("existing"));
  struct tc {
    const char* name;
    bool update;
    std::function<void(schema::ArticleInput&)> change;
    std::string text;
  };
  // The length is given because construction from a plain C string would stop at the NUL and leave
  // just "a".
  const std::string nul("a\0b", 3);
  std::vector<tc> cases = {
      {"largest bigint id", false, [](auto& in) { in.Id = std::numeric_limits<int64_t>::max(); },
       "article id 9223372036854775807 is too large (at most 9007199254740991)"},
      {"id just past the bound", false, [](auto& in) { in.Id = schema::MaxArticleId + 1; },
       "article id 9007199254740992 is too large (at most 9007199254740991)"},
      {"NUL in content", false, [&](auto& in) { in.Content = nul; }, "Content contains a NUL character"},
      {"NUL in title", false, [&](auto& in) { in.Title = nul; }, "Title contains a NUL character"},
      {"NUL in status", false, [&](auto& in) { in.Status = nul; }, "Status contains a NUL character"},
      {"NUL in content on update", true, [&](auto& in) { in.Content = nul; }, "Content contains a NUL character"},
  };
  for (auto& t : cases) {
    SCOPED_TRACE(t.name);
    schema::ArticleInput in = input("t");
    // Set before the case's own change runs, so that a case could still replace the id.
    if (t.update) in.Id = existing;
    t.change(in);
    errs::Error err = t.update ? service_->Update(c_, in) : service_->Create(c_, in).err;
    ASSERT_TRUE(err);
    const auto* e = err.As<schema::Error>();
    ASSERT_NE(e, nullptr) << err.Message();
    EXPECT_EQ(e->Code, "invalid");
    EXPECT_EQ(e->Text, t.text);
  }
  // One row is left, so max(content) is that row's content: "1/body" shows that no create was
  // stored and that the refused update did not touch the existing text.
  EXPECT_EQ(scalar("SELECT count(*) || '/' || max(content) FROM articles"), "1/body") << "nothing stored";

  // The bound itself is accepted, and later creates still draw ids.
  schema::ArticleInput top = input("top");
  top.Id = schema::MaxArticleId;
  EXPECT_EQ(create(top), schema::MaxArticleId);
  // The generated id is the highest id plus one, here 9007199254740992. The same number is refused
  // above when a caller supplies it, so the bound applies to given ids and not to generated ones.
  EXPECT_EQ(create(input("after")), schema::MaxArticleId + 1);

  // An import row the database cannot hold is reported and skipped.
  std::vector<std::optional<schema::ArticleImportRow>> rows = {
      schema::ArticleImportRow{.ProjectId = 1, .ArticleId = std::numeric_limits<int64_t>::max(), .Title = "big"},
      schema::ArticleImportRow{.ProjectId = 1, .Title = "nul", .Text = nul},
      schema::ArticleImportRow{.ProjectId = 1, .Title = "fine", .Text = "t"},
  };
  testing::internal::CaptureStdout();
  auto [count, ierr] = service_->Import(c_, rows);
  // Capturing ends before the first assertion that can leave the test; otherwise stdout would stay
  // redirected for what runs next.
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(ierr);
  EXPECT_EQ(count, 1);
  EXPECT_NE(out.find("article id 9223372036854775807 is too large"), std::string::npos) << out;
  EXPECT_NE(out.find("Text contains a NUL character"), std::string::npos) << out;
  // Sorting by id also checks that the imported row without an id was numbered above "after".
  EXPECT_EQ(scalar("SELECT string_agg(title, ',' ORDER BY id) FROM articles"), "existing,top,after,fine");
}

TEST_F(ArticlesPgTest, CreateReturnsTheStoredArticleAndLogsIt) {
  // Passed as a named variable because Create writes the new id back into its argument, which is
  // checked below.
  schema::ArticleInput in = input("hello", 4);
  in.CreatorId = 7;
  auto [a, err] = service_->Create(c_, in);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_NE(a.Id, 0);
  EXPECT_EQ(in.Id, a.Id) << "the caller's input carries the id";
  EXPECT_EQ(a.Title, "hello");
  EXPECT_EQ(a.Content.Text, "body");
  // Both lists must be present even though they are empty, and this has to be fatal because the
  // next lines dereference them.
  ASSERT_TRUE(a.Content.Attachments && a.QuickReplies);
  EXPECT_TRUE(a.Content.Attachments->empty());
  EXPECT_TRUE(a.QuickReplies->empty());
  EXPECT_TRUE(a.CreatedAt && a.UpdatedAt);
  // The input set no status, so this is the default a new article gets.
  EXPECT_EQ(a.Status, "draft");
  EXPECT_EQ(a.CreatorId, 7);
  auto lines = cap_.writer->Grep("Created article, articleId=" + std::to_string(a.Id));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\tINFO\tarticles\t"), std::string::npos) << lines[0];
}

TEST_F(ArticlesPgTest, ConcurrentCreatesRetryWithFreshIds) {
  // An imported id far above the sequence makes every new article race for
  // the same "highest + 1".
  ASSERT_EQ(Database().Exec("INSERT INTO articles (id, title, project_id) VALUES (1000, 'imported', 1)"), "");
  constexpr int n = 8;
  // Sized before the threads start, and each thread writes only its own element, so the vectors
  // need no lock.
  std::vector<int64_t> ids(n);
  std::vector<int64_t> inputIds(n);
  std::vector<std::string> errors(n);
  std::vector<std::string> titles(n);
  std::vector<std::thread> threads;
  std::latch start(n);
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      schema::ArticleInput in = input("c" + std::to_string(i));
      // Holds every thread until all eight have arrived, so the creates overlap instead of running
      // one after another while threads are still being started.
      start.arrive_and_wait();
      auto [a, err] = service_->Create(c_, in);
      // Results are collected here and compared on the main thread after the joins.
      if (err) errors[i] = err.Message();
      ids[i] = a.Id;
      titles[i] = a.Title;
      inputIds[i] = in.Id;
    });
  }
  for (auto& t : threads) t.join();
  // Duplicates collapse in a set, so it reaches size 8 only if all ids differ.
  std::set<int64_t> distinct;
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(errors[i], "");
    EXPECT_EQ(titles[i], "c" + std::to_string(i)) << "each caller gets its own article";
    EXPECT_EQ(inputIds[i], ids[i]);
    EXPECT_GT(ids[i], 1000);
    distinct.insert(ids[i]);
  }
  EXPECT_EQ(distinct.size(), static_cast<size_t>(n));
  // Nine rows: the imported one and eight new ones. More would mean that a retried create had left
  // an extra row behind.
  EXPECT_EQ(scalar("SELECT count(*) FROM articles"), std::to_string(n + 1));
}

TEST_F(ArticlesPgTest, ReadsAndDeletes) {
  int64_t id = create(input("one"));
  auto [a, err] = service_->GetArticleById(c_, id);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(a.Title, "one");

  auto [missing, merr] = service_->GetArticleById(c_, 4321);
  ASSERT_TRUE(merr);
  // Compared in full, including the space at the end.
  EXPECT_EQ(merr.Message(), "статья с id 4321, не найдена ");
  EXPECT_FALSE(schema::NewErrorFromErr(merr)) << "not a domain error";

  schema::ArticleTreeQuery q;
  q.ProjectIds = std::vector<int64_t>{1};
  // The article was created as a draft without a creator, so a query for user 0 must not list it.
  q.UserId = 0;
  auto [none, lerr] = service_->GetArticles(c_, q);
  ASSERT_FALSE(lerr);
  EXPECT_TRUE(none.empty()) << "a draft of someone else";

  // Neither the null entry nor the unknown id 999 makes the call fail, and the valid id is still
  // handled.
  EXPECT_FALSE(service_->Delete(c_, {id, std::nullopt, 999}));
  // The row stays in the table and is just marked as deleted.
  EXPECT_EQ(scalar("SELECT is_deleted FROM articles WHERE id = " + std::to_string(id)), "t");

  // An empty list never reaches the database.
  auto cfg = testsupport::DBConfigFor("host=/nonexistent port=1 dbname=none");
  cfg.ReconnectMax = 0;
  auto offline = newArticles(cap_.logs, NewDB(cfg, cap_.logs));
  EXPECT_FALSE(offline->Delete(c_, {}));
  // The counterpart of the line above: a list with an id does fail on this service, so the empty
  // list cannot have succeeded through a working connection.
  EXPECT_TRUE(offline->Delete(c_, {1}));
}

TEST_F(ArticlesPgTest, TreesCoverTheVisibleProjects) {
  // User 5 asks for project 1; project 3 is theirs but not asked for.
  ASSERT_EQ(Database().Exec("INSERT INTO articles (id, project_id, title, article_status, creator_id, parent_id, "
                            "category_ids) VALUES "
                            "(1, 1, 'A', 'published', 9, NULL, '{1}'),"
                            "(2, 1, 'B', 'published', 9, 1, '{1}'),"
                            "(3, 3, 'C', 'draft', 5, 1, '{1}'),"
                            "(4, 2, 'hidden', 'published', 9, NULL, '{1}')"),
            "");
  schema::ArticleTreeQuery q;
  q.ProjectIds = std::vector<int64_t>{1, 5};
  q.UserId = 5;
  auto [trees, err] = service_->GetArticlesTree(c_, q);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(trees);
  std::map<int64_t, std::vector<int64_t>> tops;
  for (const auto& p : *trees) {
    for (const auto& n : p.Articles) tops[p.ProjectId].push_back(n->Id);
    // Indexing creates an empty entry, so a project without top-level articles still shows up in
    // the comparison, as project 3 does.
    tops[p.ProjectId];
  }
  EXPECT_EQ(tops, (std::map<int64_t, std::vector<int64_t>>{{1, {1}}, {3, {}}}))
      << "project 5 has nothing visible; project 3 holds only a child of project 1's article";

  // Asking for a category switches the answer to flat lists: B and C, which hung under A before,
  // are now listed in their own projects, giving three entries with A.
  q.CategoryIds = std::vector<int64_t>{1};
  auto [flat, ferr] = service_->GetArticlesTree(c_, q);
  ASSERT_FALSE(ferr);
  ASSERT_TRUE(flat);
  size_t listed = 0;
  for (const auto& p : *flat) {
    for (const auto& n : p.Articles) {
      EXPECT_FALSE(n->ChildPages);
      ++listed;
    }
  }
  EXPECT_EQ(listed, 3u);

  q.ProjectIds = std::vector<int64_t>{42};
  // User 5 would otherwise still get their own draft C from project 3, although just project 42 is
  // asked for.
  q.UserId.reset();
  auto [empty, eerr] = service_->GetArticlesTree(c_, q);
  ASSERT_FALSE(eerr);
  EXPECT_FALSE(empty) << "no rows: an absent list";
}

TEST_F(ArticlesPgTest, ImportStoresRowByRow) {
  // Row 7 starts with a value in every column checked at the end, so the import shows which ones
  // it replaces, keeps or clears.
  ASSERT_EQ(Database().Exec("INSERT INTO articles (id, title, content, project_id, creator_id, parent_id, "
                            "article_status, access_level, tag_ids, editor_id) "
                            "VALUES (7, 'old', 'old text', 1, 3, 1, 'published', 2, '{1}', 4)"),
            "");
  // A row titled "bad" fails every attempt with a retried error class.
  ASSERT_EQ(Database().Exec(R"(
CREATE OR REPLACE FUNCTION refuse_bad() RETURNS trigger AS $$
BEGIN
  IF NEW.title = 'bad' THEN RAISE EXCEPTION 'bad row' USING ERRCODE = '40001'; END IF;
  RETURN NEW;
END $$ LANGUAGE plpgsql;
CREATE TRIGGER refuse_bad BEFORE INSERT OR UPDATE ON articles FOR EACH ROW EXECUTE FUNCTION refuse_bad();)"),
            "");
  auto row = [](int64_t project, int64_t id, std::string title, int64_t creator) {
    return std::optional<schema::ArticleImportRow>(schema::ArticleImportRow{
        .ProjectId = project, .ArticleId = id, .Title = title, .Text = title + " text", .CreatorId = creator});
  };
  // The order matters: id 20 is stored first, so "fresh", which has no id, gets 21. Id 7 exists
  // already and is overwritten. The "bad" row and the null entry are not counted, which leaves 3.
  std::vector<std::optional<schema::ArticleImportRow>> rows = {
      row(6, 20, "kept id", 9), row(2, 0, "fresh", 0), row(2, 0, "bad", 0), std::nullopt, row(5, 7, "overwritten", 8),
  };
  testing::internal::CaptureStdout();
  auto [count, err] = service_->Import(c_, rows);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(err);
  EXPECT_EQ(count, 3);
  // One line in all: the null entry is skipped silently, and the bad row is reported once however
  // many times it was tried.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_NE(out.find("bad row"), std::string::npos) << out;

  EXPECT_EQ(scalar("SELECT id || '/' || article_status || '/' || coalesce(creator_id::text, 'null') FROM articles "
                   "WHERE title = 'fresh'"),
            "21/draft/null")
      << "a generated id goes past the highest id";
  // Title, content and project come from the import row, but creator 3 is kept over the row's 8,
  // and the status, parent, access level, tags and editor are reset. The coalesce calls are needed
  // because concat_ws drops nulls, which would shift the later values.
  EXPECT_EQ(scalar("SELECT concat_ws('/', title, content, project_id, creator_id, article_status, "
                   "coalesce(parent_id::text, 'null'), access_level, coalesce(tag_ids::text, 'null'), "
                   "coalesce(editor_id::text, 'null')) FROM articles WHERE id = 7"),
            "overwritten/overwritten text/5/3/draft/null/0/null/null");
  EXPECT_EQ(scalar("SELECT project_id || '/' || creator_id FROM articles WHERE id = 20"), "6/9");
  EXPECT_EQ(scalar("SELECT count(*) FROM articles"), "3");
}

}  // namespace
}  // namespace articles
