/*
 * Runs the article search against PostgreSQL on a small fixture whose rows differ in language,
 * owner, project, status and markup. SetUp inserts the rows and joins the search service to the
 * real search table; query() builds a request for the usual asker, run() sends it and ids()
 * reduces the answer to article ids in rank order for comparison. Further tests hold the hits
 * against the article tree and drive the articles service on the same database, so that a write is
 * checked through the search that follows it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "database/postgres/search_table.hpp"
#include "schema/error.hpp"
#include "services/articles/articles.hpp"
#include "services/search/search.hpp"
#include "tests/support/pg_fixture.hpp"

namespace search {
namespace {

// Asker 5 works in project 1; user 6 owns the drafts of project 2.
constexpr int64_t kAsker = 5;

// id, project, creator, status, categories, deleted, title, content.
constexpr std::string_view kFixture = R"SQL(
INSERT INTO articles (id, project_id, creator_id, article_status, category_ids, is_deleted, title, content) VALUES
(1, 1, 7, 'published', '{3}', false, 'Настройка принтера',
	'<p>Как подключить <b>принтер</b> к сети. Статья для операторов.</p>'),
(2, 1, 7, 'published', '{4,9}', false, 'Printer troubleshooting',
	'<p>If the printers do not print, check the cable &amp; the driver.</p>'),
(3, 1, 7, 'published', NULL, false, 'Оплата заказа',
	'Статьи о возврате денег. Несколько статей про оплату картой. Receipt printer paper.'),
(4, 1, 5, 'draft', NULL, false, 'Черновик про принтер', 'My own draft about a zebra.'),
(5, 2, 6, 'draft', NULL, false, 'Чужой черновик', 'Secret zebra notes of another user, kangaroo.'),
(6, 2, 6, 'published', NULL, false, 'Project two printer', 'A kangaroo printer of project two.'),
(7, 1, 7, 'published', NULL, true, 'Удалённый принтер', 'A deleted kangaroo printer.'),
(8, 1, 7, 'published', NULL, false, 'HTML article',
	'<script>alert("kangaroo")</script><img src=x onerror="alert(1)"><p>Use &lt;mark&gt; tags &amp; '
	|| 'the <i>word</i>&nbsp;wombat, not forged' || chr(1) || 'markers' || chr(2) || '.</p>'),
(9, 1, 7, 'published', NULL, false, 'Body only',
	'The printer settings are in the menu. Printer settings matter: printer, printer, printer.'),
(10, 1, 7, 'published', NULL, false, 'Laser printer', 'The laser jet printer manual.'),
(11, 1, 7, 'published', NULL, false, '<script>alert(1)</script> Guide', 'Nothing here & nothing there.')
)SQL";

class SearchPgTest : public testsupport::SchemaPgTest {
 protected:
  void SetUp() override {
    SchemaPgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(Database().Exec(kFixture), "");
    database_ = NewDB();
    service_ = newSearch(cap_.logs, database_, postgres::NewSearchTable());
  }

  // By default asker 5 looks in project 1 and so can find its published articles and the asker's
  // own draft 4; pass std::nullopt to ask without a user or without projects.
  schema::ArticleSearchQuery query(std::string text, std::optional<int64_t> user = kAsker,
                                   schema::IdList projects = std::vector<int64_t>{1}) {
    schema::ArticleSearchQuery q;
    q.Query = std::move(text);
    q.UserId = user;
    q.ProjectIds = std::move(projects);
    return q;
  }
  // A failure is recorded without ending the test, so check the size or the ids before indexing
  // Hits.
  schema::ArticleSearchResult run(const schema::ArticleSearchQuery& q) {
    auto [r, err] = service_->SearchArticles(c_, q);
    EXPECT_FALSE(err) << err.Message();
    return r;
  }
  static std::vector<int64_t> ids(const schema::ArticleSearchResult& r) {
    std::vector<int64_t> out;
    for (const auto& h : r.Hits) out.push_back(h.Id);
    return out;
  }

  logs::Captured cap_ = logs::NewCaptured(logs::Level(0));
  ctx::Context c_ = ctx::New(ctx::Context::Background());
  db::DBPtr database_;
  SearchPtr service_;
};

TEST_F(SearchPgTest, Queries) {
  struct tc {
    std::string name;
    schema::ArticleSearchQuery q;
    std::vector<int64_t> want;
    int64_t total;
    bool fuzzy = false;
  };
  auto with = [&](std::string text, std::function<void(schema::ArticleSearchQuery&)> f) {
    auto q = query(std::move(text));
    f(q);
    return q;
  };
  // want lists ids in rank order, and total counts the matches before paging. "принт" matches as a
  // prefix, but with a space after it the word is finished, matches nothing exactly, and the same
  // articles 1 and 4 come back from the fuzzy search. A page past the end has no hits but Total 4;
  // since the fallback looks at Total and not at the hits, it stays an exact result.
  const std::vector<tc> cases = {
      {"russian stems: статьи finds статья and статей", query("статьи"), {3, 1}, 2},
      {"english stems: printers finds printer, title matches first", query("printers"), {2, 10, 9, 3}, 4},
      {"every word must match", query("printer manual"), {10}, 1},
      {"mixed languages in one query", query("статей printer"), {3}, 1},
      {"last word is a prefix while typing", query("принт"), {1, 4}, 2},
      {"a finished word is no prefix", query("принт "), {1, 4}, 2, true},
      {"a stop word typed last leaves the other words", query("printer in"), {2, 10, 9, 3}, 4},
      {"a stop word typed last, another case", query("laser the"), {10}, 1},
      {"a stop word between words", query("printer in the menu"), {9}, 1},
      {"phrase", query("\"printer settings\""), {9}, 1},
      {"phrase words apart do not match", query("\"settings printer\""), {}, 0},
      {"OR", query("wombat OR manual"), {8, 10}, 2},
      {"exclusion", query("printer -laser"), {2, 9, 3}, 3},
      {"excluded phrase", query("printer -\"laser jet\""), {2, 9, 3}, 3},
      {"entities decoded", query("\"cable & the driver\""), {2}, 1},
      {"markup is not indexed", query("onerror OR alert OR script OR img"), {}, 0},
      {"fuzzy fallback on title words", query("принтр"), {1, 4}, 2, true},
      {"fuzzy keeps the visibility rule", query("черновк"), {4}, 1, true},
      {"categories overlap", with("printer", [](auto& q) { q.CategoryIds = std::vector<int64_t>{4, 100}; }), {2}, 1},
      {"status", with("принтер", [](auto& q) { q.Status = "draft"; }), {4}, 1},
      {"paging keeps Total", with("printer", [](auto& q) { q.Limit = 2, q.Offset = 1; }), {10, 9}, 4},
      {"page past the end", with("printer", [](auto& q) { q.Offset = 50; }), {}, 4},
      {"limit capped at 100", with("printer", [](auto& q) { q.Limit = 100000; }), {2, 10, 9, 3}, 4},
      {"nothing found", query("xylophone"), {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.q);
    EXPECT_EQ(ids(r), c.want);
    EXPECT_EQ(r.Total, c.total);
    for (const auto& h : r.Hits) EXPECT_EQ(h.Fuzzy, c.fuzzy) << h.Id;
    // Ranks may be equal but must not rise down the page. Starting at 1 makes pages of zero or one
    // hit pass without reading outside the vector.
    for (size_t i = 1; i < r.Hits.size(); ++i) EXPECT_GE(r.Hits[i - 1].Rank, r.Hits[i].Rank);
  }
}

TEST_F(SearchPgTest, HitCarriesTheArticleFields) {
  ASSERT_EQ(Database().Exec("UPDATE articles SET parent_id = 1 WHERE id = 10"), "");
  auto r = run(query("manual"));
  ASSERT_EQ(r.Hits.size(), 1u);
  const auto& h = r.Hits[0];
  EXPECT_EQ(h.Id, 10);
  EXPECT_EQ(h.Title, "Laser printer");
  EXPECT_EQ(h.ProjectId, 1);
  EXPECT_EQ(h.ParentId, 1);
  EXPECT_EQ(h.Status, "published");
  // The stored text is "The laser jet printer manual."; the snippet begins at "laser", leaving out
  // the stop word before it, and ends without the full stop.
  EXPECT_EQ(h.Snippet, "laser jet printer <mark>manual</mark>");
  EXPECT_GT(h.Rank, 0);
  EXPECT_LT(h.Rank, 1);  // body only
  auto title = run(query("laser "));
  ASSERT_EQ(title.Hits.size(), 1u);
  EXPECT_GE(title.Hits[0].Rank, 1);  // the title matches
  EXPECT_FALSE(run(query("printers")).Hits[0].ParentId);
}

// Any text is a query: each finds something or nothing, never an error.
TEST_F(SearchPgTest, HostileQueries) {
  // Three queries of exactly 1000 characters, the most the service takes: "ж" is 2 bytes long and
  // the emoji 4, giving 2000 and 4000 bytes. The third repeats the 8 bytes of "printer ": after
  // 124 rounds it has 992, still below 995, and round 125 makes 1000.
  std::string cyr1000;
  for (int i = 0; i < 1000; ++i) cyr1000 += "ж";
  std::string emoji1000;
  for (int i = 0; i < 1000; ++i) emoji1000 += "😀";
  std::string words1000;
  while (words1000.size() < 995) words1000 += "printer ";
  // Every entry has a byte that is neither white space nor a control character, so it passes the
  // blank check and reaches the search table. The NUL entry needs its length, 7 + 1 + 5 = 13, or
  // it would end after "printer".
  const std::vector<std::string> cases = {
      "'",
      "\"",
      "\\",
      "''''",
      "\"\"\"",
      "&|!:*()",
      "(((printer",
      "printer)))",
      "!printer",
      "printer:*",
      "printer:A",
      "a <-> b",
      "<2> printer",
      "'); DROP TABLE articles; --",
      "printer' | 'x",
      "\\' printer",
      "OR OR OR",
      "- - -",
      "-",
      "--printer",
      "😀",
      "😀 printer 😀",
      std::string("printer\0zebra", 13),
      "\x01\x02 printer \x7f",
      "\xff\xfe\xfd",
      "\xed\xa0\x80",
      "the",
      "the a of",
      "%_%",
      "$1 $2 :user_id",
      "{{ .Query }}",
      cyr1000,
      emoji1000,
      words1000,
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text.substr(0, 40));
    auto [r, err] = service_->SearchArticles(c_, query(text));
    EXPECT_FALSE(err) << err.Message();
    // Holds only because these queries ask for the first page; with an Offset past the end, the
    // hits are empty while Total is not 0.
    EXPECT_EQ(r.Total == 0, r.Hits.empty());
  }
  EXPECT_EQ(Database().Scalar("SELECT count(*) FROM articles"), "11");
}

TEST_F(SearchPgTest, RefusesEmptyAndOverlongQueries) {
  // One character over the limit in 1001 bytes, against 2000 bytes at the limit: the service
  // counts characters, not bytes, and refuses only what exceeds the maximum.
  std::string over(1001, 'a');
  std::string max;
  for (int i = 0; i < 1000; ++i) max += "ж";
  for (const std::string& text : {std::string(), std::string("   \t\n "), over}) {
    SCOPED_TRACE(text.size());
    auto [r, err] = service_->SearchArticles(c_, query(text));
    ASSERT_TRUE(err);
    auto domain = std::dynamic_pointer_cast<const schema::Error>(err.Ptr());
    ASSERT_TRUE(domain) << err.Message();
    EXPECT_EQ(domain->Code, schema::CodeInvalid);
  }
  auto [r, err] = service_->SearchArticles(c_, query(max));  // 1000 characters, 2000 bytes
  EXPECT_FALSE(err) << err.Message();
}

// What the tree hides, search never reveals: not a hit, not a word of a snippet.
TEST_F(SearchPgTest, Visibility) {
  struct tc {
    std::string name;
    schema::ArticleSearchQuery q;
    std::vector<int64_t> want;
    bool asker = true;  // the words of the hidden articles must not show
  };
  // "kangaroo" stands in articles 5, 6, 7 and 8: another user's draft, a project not asked for, a
  // deleted article and script text, so asker 5 gets nothing. The cases with asker false may show
  // such words, since user 6 reads draft 5 as its owner, and a query over projects 1 and 2 rightly
  // finds 6.
  const std::vector<tc> cases = {
      {"another user's draft, another project, deleted, script text", query("kangaroo"), {}},
      {"own draft yes, another user's draft no", query("zebra"), {4}},
      {"own draft by words of the hidden ones", query("zebra OR secret OR kangaroo OR notes"), {4}},
      {"another user's draft by its title, fuzzy too", query("Чужой"), {}},
      {"deleted by its title, fuzzy too", query("Удалённый"), {}},
      {"no user: published of the projects only", query("kangaroo", std::nullopt, std::vector<int64_t>{1, 2}), {6},
       false},
      {"no projects: own articles anywhere", query("zebra", 6, std::nullopt), {5}, false},
      {"no user, no projects: nothing", query("printer", std::nullopt, std::nullopt), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.q);
    EXPECT_EQ(ids(r), c.want);
    if (!c.asker) continue;
    for (const auto& h : r.Hits) {
      for (const char* hidden : {"kangaroo", "Secret", "Чужой", "Удалённый", "notes"}) {
        EXPECT_EQ(h.Snippet.find(hidden), std::string::npos) << h.Snippet;
        EXPECT_EQ(h.Title.find(hidden), std::string::npos) << h.Title;
      }
    }
  }

  // Every hit of any query is an article the same asker sees in the tree.
  auto table = database_->Articles();
  // Three kinds of asker: a user with a project, projects without a user, a user without projects.
  // The query text is only a placeholder here, replaced by each word below.
  for (const auto& who : {query(""), query("", std::nullopt, std::vector<int64_t>{1, 2}), query("", 6, std::nullopt)}) {
    schema::ArticleTreeQuery tq{who.ProjectIds, who.CategoryIds, who.UserId, who.Status};
    std::set<int64_t> tree;
    ASSERT_FALSE(database_->Readf(c_, [&](db::Tx& tx) -> errs::Error {
      auto [nodes, err] = table->GetArticlesTree(c_, tx, tq);
      for (const auto& n : nodes) tree.insert(n->Id);
      return err;
    }));
    for (const std::string text : {"printer", "zebra", "kangaroo", "принт", "принтр", "статьи", "черновик"}) {
      auto q = who;
      q.Query = text;
      // One direction only: a hit must be in the tree, while the tree may hold articles the words
      // do not match. "принтр" brings in the fuzzy search too.
      for (int64_t id : ids(run(q))) EXPECT_TRUE(tree.count(id)) << text << " found " << id;
    }
  }
}

TEST_F(SearchPgTest, SnippetsAreSafeHTML) {
  auto body = run(query("wombat"));
  ASSERT_EQ(ids(body), std::vector<int64_t>{8});
  const std::string& s = body.Hits[0].Snippet;
  EXPECT_NE(s.find("<mark>wombat</mark>"), std::string::npos) << s;
  // The italic tags are gone, the non-breaking space has become a plain one, and the ampersand,
  // decoded for the index, is escaped again for output.
  EXPECT_NE(s.find("tags &amp; the word <mark>wombat</mark>"), std::string::npos) << s;
  EXPECT_NE(s.find("forged markers"), std::string::npos) << s;  // control characters are spaces
  for (const char* absent : {"<script", "alert", "onerror", "<img", "kangaroo", "\x01", "\x02"}) {
    EXPECT_EQ(s.find(absent), std::string::npos) << absent << " in " << s;
  }
  // With the search's own marks cut out of a copy, no angle bracket or quote may remain; one that
  // did would be markup from the article. Each erase shortens the string, so the inner loop ends.
  std::string rest = s;
  for (const std::string tag : {"<mark>", "</mark>"}) {
    for (size_t p; (p = rest.find(tag)) != std::string::npos;) rest.erase(p, tag.size());
  }
  EXPECT_EQ(rest.find_first_of("<>\"'"), std::string::npos) << s;

  auto literal = run(query("use tags"));
  // The article itself writes the word mark in escaped brackets; those stay escaped, and only the
  // two matched words get real tags.
  ASSERT_EQ(ids(literal), std::vector<int64_t>{8});
  EXPECT_NE(literal.Hits[0].Snippet.find("<mark>Use</mark> &lt;mark&gt; <mark>tags</mark>"), std::string::npos)
      << literal.Hits[0].Snippet;

  // A match only in the title shows the title, escaped.
  auto title = run(query("guide"));
  ASSERT_EQ(ids(title), std::vector<int64_t>{11});
  // Unlike body markup, which is dropped, angle brackets in a title are text: they are kept and
  // escaped.
  EXPECT_EQ(title.Hits[0].Snippet, "&lt;script&gt;alert(1)&lt;/script&gt; <mark>Guide</mark>");
  auto fuzzy = run(query("guidde"));
  ASSERT_EQ(ids(fuzzy), std::vector<int64_t>{11});
  EXPECT_TRUE(fuzzy.Hits[0].Fuzzy);
  EXPECT_EQ(fuzzy.Hits[0].Snippet, "&lt;script&gt;alert(1)&lt;/script&gt; <mark>Guide</mark>");
}

// The database keeps the vector up to date on every write path.
TEST_F(SearchPgTest, WritesAreSearchableAtOnce) {
  auto articles = articles::newArticles(cap_.logs, database_);
  schema::ArticleInput in;
  in.Title = "Новая статья";
  in.Content = "<p>Про <b>телепортацию</b></p>";
  in.ProjectId = 1;
  in.CreatorId = kAsker;
  auto [created, err] = articles->Create(c_, in);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ids(run(query("телепортация"))), std::vector<int64_t>{created.Id});

  in.Id = created.Id;
  in.Content = "Про левитацию";
  // Published, since the search without a user below does not return drafts.
  in.Status = "published";
  ASSERT_FALSE(articles->Update(c_, in));
  // The update replaces the indexed words; those of the former content no longer lead to the
  // article.
  EXPECT_TRUE(run(query("телепортация")).Hits.empty());
  EXPECT_EQ(ids(run(query("левитации", std::nullopt))), std::vector<int64_t>{created.Id});

  // The row gives project, id, title, text and creator; the creator makes the imported draft
  // visible to the asker.
  std::vector<std::optional<schema::ArticleImportRow>> rows = {schema::ArticleImportRow{1, 500, "Imported", "quokka", kAsker}};
  auto [n, ierr] = articles->Import(c_, rows);
  ASSERT_FALSE(ierr);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(ids(run(query("quokka"))), std::vector<int64_t>{500});

  ASSERT_FALSE(articles->Delete(c_, {created.Id, 500}));
  EXPECT_TRUE(run(query("левитации")).Hits.empty());
  EXPECT_TRUE(run(query("quokka")).Hits.empty());
}

}  // namespace
}  // namespace search
