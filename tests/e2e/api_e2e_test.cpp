// The API through the built binary: a fresh database, a config file in a
// temporary directory, HTTP over loopback, and a signal to stop.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include <boost/json/serialize.hpp>

#include "library/json/json.hpp"
#include "tests/support/daemon.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/pg_fixture.hpp"
#include "tests/support/process.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::Answer;

boost::json::value parse(const std::string& body) {
  auto [j, err] = json::ParseFirst(body);
  EXPECT_FALSE(err) << body;
  return j;
}

// The plain text answer for errors that are not domain errors; domain errors get a JSON envelope
// with a code and a text instead. Both come with status 500, so the tests tell them apart by the
// body.
const std::string kInternal = "Internal server error\n";

// One server process serves the whole suite, so its log output grows from test to test. Tests look
// for lines and rows of their own ids, use project numbers such as 50, or compare counts before
// and after.
class ApiE2ETest : public testsupport::PgTest {
 public:
  // This hides the base's static hook, so the base has to be called by name, and first: the config
  // is built from DSN(). With an empty server DSN no daemon is started.
  static void SetUpTestSuite() {
    PgTest::SetUpTestSuite();
    if (testsupport::ServerDSN().empty()) return;
    // The config needs the port the daemon is going to use, so its text is built by a callback
    // that receives it. The host name in the two allow lists is the one the referer and origin
    // test sends.
    daemon_.Start("kb-e2e", [](uint16_t port) {
      return testsupport::DBSection(DSN(), "  retry_millis: 5\n") + testsupport::ConsoleLogsAndMigrations("DEBUG") +
             "httpd:\n  listen: 127.0.0.1:" + std::to_string(port) + "\n" +
             "  allowed_origins: [frontend]\n  allowed_referers: [frontend]\n";
    });
    port_ = daemon_.Port();
  }
  static void TearDownTestSuite() {
    daemon_.Stop();
    PgTest::TearDownTestSuite();
  }

 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(daemon_.Running()) << "no server";
  }
  static Answer post(std::string_view path, std::string_view body, std::string_view headers = "") {
    return testsupport::Request(port_, "POST", path, body, headers);
  }
  // The "Data" of a 200 answer.
  static boost::json::value data(std::string_view path, std::string_view body) {
    Answer a = post(path, body);
    EXPECT_EQ(a.status, 200) << path << " " << body << " -> " << a.body;
    auto j = parse(a.body);
    // A wrong status was recorded above with request and answer; without Data the result is JSON
    // null, on which a caller's at() throws and ends that test.
    if (!j.is_object() || !j.as_object().contains("Data")) return nullptr;
    return j.as_object()["Data"];
  }
  // title and extra are pasted into the JSON unescaped, so title must hold no quote or backslash,
  // and extra must start with a comma, as in ,"CreatorId":77. An answer without an object yields
  // 0, so check the id before relying on it.
  static int64_t createArticle(const std::string& title, int64_t project = 1, std::string extra = "") {
    auto d = data("/api/articles/article",
                  R"({"Title":")" + title + R"(","Content":"text","ProjectId":)" + std::to_string(project) + extra + "}");
    if (!d.is_object()) return 0;
    return d.at("Article").at("Id").as_int64();
  }
  static std::string scalar(const std::string& sql) { return Database().Scalar(sql); }
  static std::string stderrText() { return daemon_.Proc().Stderr(); }

  static inline testsupport::SuiteDaemon daemon_;
  static inline uint16_t port_ = 0;
};

TEST_F(ApiE2ETest, CreateAndReadAnArticle) {
  Answer a = post("/api/articles/article",
                  R"({"Title":"First <b>","Content":"Hello","ProjectId":3,"CreatorId":7,"AccessLevel":1,"TagIds":[2]})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.contentType.rfind("application/json", 0), 0u) << a.contentType;
  std::smatch m;
  // The whole body must match, which fixes the key order, the trailing newline, the escaping of
  // angle brackets and null against [] for lists: ProjectIds was not sent and is null, while
  // QuickReplies is an empty list. Only the id and the two times are free, and the id is captured
  // for the steps below.
  ASSERT_TRUE(std::regex_match(a.body, m, std::regex(R"(\{"OK":true,"Data":\{"Article":\{"Id":(\d+),"Status":"draft","Title":"First \\u003cb\\u003e","Content":\{"Text":"Hello","Attachments":\[\]\},"QuickReplies":\[\],"AccessLevel":1,"ProjectIds":null,"ProjectId":3,"TagIds":\[2\],"CreatedAt":\d+,"UpdatedAt":\d+,"CreatorId":7,"EditorId":null\}\}\}\n)")))
      << a.body;
  std::string id = m[1];

  // The reply and the attachment go in by SQL, so the read below has to fetch them from their
  // tables; the create answer knew neither.
  ASSERT_EQ(Database().Exec("INSERT INTO quick_replies (article_id, text, creator_id) VALUES (" + id + ", 'qr', 1);"
                            "INSERT INTO attachments (article_id, name, size) VALUES (" + id + ", 'f.pdf', 5)"),
            "");
  auto d = data("/api/articles/article_by_id", R"({"articleId":)" + id + "}");
  const auto& art = d.at("Article");
  EXPECT_EQ(art.at("Title").as_string(), "First <b>");
  ASSERT_EQ(art.at("QuickReplies").as_array().size(), 1u);
  const auto& qr = art.at("QuickReplies").as_array()[0];
  EXPECT_EQ(qr.at("Text").as_string(), "qr");
  EXPECT_TRUE(qr.at("CreatedAt").is_int64());
  const auto& att = art.at("Content").at("Attachments").as_array();
  ASSERT_EQ(att.size(), 1u);
  EXPECT_EQ(att[0].at("Name").as_string(), "f.pdf");
  EXPECT_EQ(std::to_string(att[0].at("ArticleId").as_int64()), id);
  EXPECT_TRUE(att[0].at("ImageWidth").is_null());
}

TEST_F(ApiE2ETest, UpdateEchoesTheDecodedArticle) {
  int64_t id = createArticle("before");
  std::string article = R"({"Id":)" + std::to_string(id) +
                        R"(,"Status":"published","Title":"after","Content":{"Text":"new text","Attachments":null},)"
                        R"("QuickReplies":[{"Id":9,"ArticleId":1,"Text":"x","CreatedAt":1500}],"AccessLevel":0,)"
                        R"("ProjectIds":[1,2],"ProjectId":2,"CreatedAt":1000,"UpdatedAt":2000,"EditorId":4})";
  Answer a = post("/api/articles/update_article", R"({"updatedArticle":)" + article + "}");
  ASSERT_EQ(a.status, 200) << a.body;
  // The answer repeats the article byte for byte, and this comparison works because the request is
  // written in the server's key order without blanks. Keys left out, such as TagIds, stay out, and
  // even the made-up CreatedAt 1000 comes back: the echo is the decoded request, not the stored
  // row.
  EXPECT_EQ(a.body, R"({"OK":true,"Error":null,"Ping":false,"Data":)" + article + "}\n");
  // concat_ws skips NULLs, so a lost editor_id would show as a string one part shorter, "after/new
  // text/published/2".
  EXPECT_EQ(scalar("SELECT concat_ws('/', title, content, article_status, project_id, editor_id) FROM articles "
                   "WHERE id = " + std::to_string(id)),
            "after/new text/published/2/4");
}

TEST_F(ApiE2ETest, FailureRoads) {
  struct tc {
    const char* name;
    std::string method, path, body;
    int status;
    std::string answer;
  };
  std::string noTitle = R"({"OK":false,"Error":{"Code":"invalid","Text":"no title"},"Ping":false,"Data":null})"
                        "\n";
  auto invalid = [](const std::string& text) {
    return R"({"OK":false,"Error":{"Code":"invalid","Text":")" + text + R"("},"Ping":false,"Data":null})" + "\n";
  };
  // A null or missing object and an empty required field get the envelope with a text, while a
  // wrong type, broken JSON or a number out of range get the plain answer. The delete route is
  // spelled delete_atricles and takes a bare array, so an object with ids fails there, and the
  // usual spelling is a 404.
  std::vector<tc> cases = {
      {"validation: JSON envelope", "POST", "/api/articles/article", R"({"Title":"","ProjectId":1})", 500, noTitle},
      {"missing parent", "POST", "/api/articles/article", R"({"Title":"t","ProjectId":1,"ParentId":98765})", 500,
       R"({"OK":false,"Error":{"Code":"not_found","Text":"parent article not found"},"Ping":false,"Data":null})"
       "\n"},
      {"update of id 0 reads first", "POST", "/api/articles/update_article", R"({"updatedArticle":{"Id":0}})", 500,
       kInternal},
      {"missing article", "POST", "/api/articles/article_by_id", R"({"articleId":98765})", 500, kInternal},
      {"bad body", "POST", "/api/articles/article", R"({"Title":5})", 500, kInternal},
      {"not JSON", "POST", "/api/articles/get_articles_tree", "{", 500, kInternal},
      {"access level out of range", "POST", "/api/articles/article", R"({"Title":"t","ProjectId":1,"AccessLevel":300})",
       500, kInternal},
      {"delete with an object", "POST", "/api/articles/delete_atricles", R"({"ids":[1]})", 500, kInternal},
      {"null create", "POST", "/api/articles/article", "null", 500, invalid("no article")},
      {"update without article", "POST", "/api/articles/update_article", "{}", 500, invalid("no updatedArticle")},
      {"update with null", "POST", "/api/articles/update_article", R"({"updatedArticle":null})", 500,
       invalid("no updatedArticle")},
      {"quick reply without article", "POST", "/api/quick-replies/create", R"({"Text":"x"})", 500,
       invalid("no article id")},
      {"null quick reply", "POST", "/api/quick-replies/create", "null", 500, invalid("no quick reply")},
      {"quick reply update without reply", "POST", "/api/quick-replies/update", R"({"updatedQuickReply":null})", 500,
       invalid("no updatedQuickReply")},
      {"update of a missing reply", "POST", "/api/quick-replies/update",
       R"({"updatedQuickReply":{"Id":98765,"Text":"x"}})", 500, kInternal},
      {"wrong method", "GET", "/api/articles/article", "", 405, "Method not allowed\n"},
      {"wrong method, replies", "GET", "/api/quick-replies/create", "", 405, "Method not allowed\n"},
      {"the correct spelling is no route", "POST", "/api/articles/delete_articles", "[]", 404,
       "404 page not found\n"},
      {"unknown path", "POST", "/api/quick-replies/nothing", "{}", 404, "404 page not found\n"},
  };
  // max(updated_at) also catches a changed article, which the count would miss. coalesce is needed
  // because || with NULL gives NULL, which would lose the count when the table is empty.
  std::string before = scalar("SELECT count(*) || '/' || coalesce(max(updated_at)::text, '') FROM articles") +
                       scalar("SELECT count(*) FROM quick_replies");
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    Answer a = testsupport::Request(port_, t.method, t.path, t.body);
    EXPECT_EQ(a.status, t.status);
    EXPECT_EQ(a.body, t.answer);
    if (t.status == 500 && t.answer == kInternal) {
      EXPECT_EQ(a.contentType, "text/plain; charset=utf-8");
    }
  }
  EXPECT_EQ(scalar("SELECT count(*) || '/' || coalesce(max(updated_at)::text, '') FROM articles") +
                scalar("SELECT count(*) FROM quick_replies"),
            before)
      << "no failure road writes";
  // Domain errors are logged at ERROR level too. The line comes through a pipe and may arrive
  // after the answer, hence the wait of up to 10 seconds.
  EXPECT_TRUE(daemon_.Proc().WaitForStderr("\tERROR\thttpd\tno title\t", std::chrono::seconds(10)));
}

// Input the database would store wrongly or that breaks later calls is
// refused with the validation envelope, and nothing is stored.
TEST_F(ApiE2ETest, InputTheDatabaseCannotHoldIsRefused) {
  auto invalid = [](const std::string& text) {
    return R"({"OK":false,"Error":{"Code":"invalid","Text":")" + text + R"("},"Ping":false,"Data":null})" "\n";
  };
  // max(id) is in the snapshot because one stored huge id would be enough to spoil the ids of
  // later creates.
  std::string before = scalar("SELECT count(*) || '/' || coalesce(max(id), 0) FROM articles");
  // 9223372036854775807 is the largest int64_t, so no next id could follow it. The value one below
  // still has a successor but is refused too: what counts is the bound named in the message, not
  // the overflow itself. The time case gets the plain answer and no envelope.
  struct tc {
    const char* name;
    std::string path, body, answer;
  } cases[] = {
      {"largest id", "/api/articles/article", R"({"Id":9223372036854775807,"Title":"t","ProjectId":1})",
       invalid("article id 9223372036854775807 is too large (at most 9007199254740991)")},
      {"id past the bound", "/api/articles/article", R"({"Id":9223372036854775806,"Title":"t","ProjectId":1})",
       invalid("article id 9223372036854775806 is too large (at most 9007199254740991)")},
      {"NUL in content", "/api/articles/article", R"({"Title":"t","Content":"a\u0000b","ProjectId":1})",
       invalid("Content contains a NUL character")},
      {"NUL in a quick reply", "/api/quick-replies/create", R"({"ArticleId":1,"Text":"a\u0000b"})",
       invalid("Text contains a NUL character")},
      {"time past year 9999", "/api/articles/update_article",
       R"({"updatedArticle":{"Id":1,"Title":"t","ProjectId":1,"CreatedAt":9223372036854775807}})", kInternal},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    Answer a = post(t.path, t.body);
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body, t.answer);
  }
  EXPECT_EQ(scalar("SELECT count(*) || '/' || coalesce(max(id), 0) FROM articles"), before);
  // A text cut at its NUL would have been stored as "a", which the pattern finds.
  EXPECT_EQ(scalar("SELECT count(*) FROM quick_replies WHERE text LIKE 'a%'"), "0");

  // Creation keeps working after the refused ids, and search finds its own words.
  int64_t id = createArticle("still works zebrafinch", 1, R"(,"CreatorId":77)");
  ASSERT_GT(id, 0);
  // The new article is a draft, so the search has to ask as its creator, user 77.
  auto found = data("/api/articles/search", R"({"Query":"zebrafinch","ProjectIds":[1],"UserId":77})");
  ASSERT_TRUE(found.is_object());
  ASSERT_EQ(found.at("Hits").as_array().size(), 1u);
  EXPECT_EQ(found.at("Hits").as_array()[0].at("Id").as_int64(), id);
}

// The origin and referer checks compare hosts only: what browsers send
// unescaped in paths and queries is no reason to refuse.
TEST_F(ApiE2ETest, BrowserRefererAndOriginForms) {
  // The first and last cases carry the same kind of unescaped query and differ in the host, so the
  // 403 comes from the host. In 100%/x%zz the percent signs begin no valid escapes, yet the
  // request must still pass.
  struct tc {
    std::string headers;
    int status;
  } cases[] = {
      {"Referer: https://frontend/kb?filter[project]=1&q={a|b}^\r\n", 200},
      {"Referer: https://frontend/100%/x%zz\r\n", 200},
      {"Origin: https://frontend\r\nReferer: https://frontend/a[1]\r\n", 200},
      {"Referer: https://elsewhere/kb?filter[project]=1\r\n", 403},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.headers);
    // This route answers 200 even for an article without replies, so the status here depends on
    // the headers alone.
    Answer a = post("/api/quick-replies/list_by_article_id", R"({"articleId":1})", t.headers);
    EXPECT_EQ(a.status, t.status) << a.body;
  }
}

TEST_F(ApiE2ETest, ListsTreesDeleteAndImport) {
  // Clients see null for a tree without articles but [] for an empty project list; the two are not
  // interchangeable.
  EXPECT_EQ(post("/api/articles/get_articles_tree", R"({"ProjectIds":[404]})").body,
            "{\"OK\":true,\"Data\":{\"ArticlesTree\":null}}\n");
  EXPECT_EQ(post("/api/articles/articles_by_project_ids", R"({"ProjectIds":[]})").body,
            "{\"OK\":true,\"Data\":{\"Articles\":[]}}\n");
  EXPECT_EQ(post("/api/articles/import", R"({"articles":[]})").body, "{\"OK\":true,\"Data\":{\"ImportedCount\":0}}\n");
  EXPECT_EQ(post("/api/articles/import", R"({})").body, "{\"OK\":true,\"Data\":{\"ImportedCount\":0}}\n");
  const std::string empty = "{\"OK\":true,\"Error\":null,\"Ping\":false,\"Data\":null}\n";
  EXPECT_EQ(post("/api/articles/delete_atricles", "[]").body, empty);
  EXPECT_EQ(post("/api/articles/delete_atricles", "null").body, empty);

  // Imported rows are drafts of their creator; user 51 sees them in a tree.
  auto imported = data("/api/articles/import", R"({"articles":[
      {"ProjectId":50,"ArticleId":5000,"Title":"root","Text":"r","CreatorId":51},
      null,
      {"projectid":50,"ArticleId":5001,"Title":"leaf","Text":"l","CreatorId":51}]})");
  // Two of three entries count: the null is skipped, and the lower-case key projectid is accepted,
  // so 5001 still lands in project 50.
  EXPECT_EQ(imported.at("ImportedCount").as_int64(), 2);
  // The imported rows name no parent, so the link is made by SQL. The tree must then show 5001
  // inside 5000 and not beside it; the root has no ParentId key at all.
  ASSERT_EQ(Database().Exec("UPDATE articles SET parent_id = 5000 WHERE id = 5001"), "");
  auto tree = data("/api/articles/get_articles_tree", R"({"ProjectIds":[50],"UserId":51})");
  EXPECT_EQ(boost::json::serialize(tree.at("ArticlesTree")),
            R"([{"ProjectId":50,"Articles":[{"Id":5000,"ProjectId":50,"Title":"root","Status":"draft","ChildPages":[)"
            R"({"Id":5001,"ParentId":5000,"ProjectId":50,"Title":"leaf","Status":"draft","ChildPages":[]}]}]}])");
  auto list = data("/api/articles/articles_by_project_ids", R"({"ProjectIds":[50],"UserId":51})");
  EXPECT_EQ(list.at("Articles").as_array().size(), 2u);
  const auto& item = list.at("Articles").as_array()[0].as_object();
  EXPECT_FALSE(item.at("Title").as_string().empty());
  EXPECT_EQ(boost::json::serialize(item.at("Content")), R"({"Text":"","Attachments":null})") << "the list fills ids and titles";
  EXPECT_FALSE(item.contains("CreatedAt"));

  // Null and the unknown 99999 are passed over without an error. Row 5001 stays in the table and
  // is only marked, and its parent is untouched.
  EXPECT_EQ(post("/api/articles/delete_atricles", "[5001, null, 99999]").body, empty);
  EXPECT_EQ(scalar("SELECT string_agg(id || ':' || is_deleted, ',' ORDER BY id) FROM articles WHERE id >= 5000"),
            "5000:false,5001:true");
}

TEST_F(ApiE2ETest, QuickReplies) {
  auto created = data("/api/quick-replies/create", R"({"Id":77,"ArticleId":5,"Text":"hi","CreatorId":3})");
  const auto& qr = created.at("QuickReply");
  int64_t id = qr.at("Id").as_int64();
  EXPECT_NE(id, 77);
  EXPECT_EQ(qr.at("ArticleId").as_int64(), 5);
  EXPECT_EQ(qr.at("Text").as_string(), "hi");
  EXPECT_TRUE(qr.at("CreatedAt").is_int64() && qr.at("UpdatedAt").is_int64());

  EXPECT_EQ(post("/api/quick-replies/list_by_article_id", R"({"articleId":6})").body,
            "{\"OK\":true,\"Data\":{\"QuickReplies\":null}}\n");
  auto list = data("/api/quick-replies/list_by_article_id", R"({"articleId":5})");
  ASSERT_EQ(list.at("QuickReplies").as_array().size(), 1u);

  // An update without a creator clears it; the answer echoes the request.
  std::string reply = R"({"Id":)" + std::to_string(id) + R"(,"ArticleId":5,"Text":"edited"})";
  Answer u = post("/api/quick-replies/update", R"({"updatedQuickReply":)" + reply + "}");
  ASSERT_EQ(u.status, 200) << u.body;
  EXPECT_EQ(u.body, R"({"OK":true,"Error":null,"Ping":false,"Data":)" + reply + "}\n");
  EXPECT_EQ(scalar("SELECT text || '/' || coalesce(creator_id::text, 'null') FROM quick_replies WHERE id = " +
                   std::to_string(id)),
            "edited/null");

  const std::string empty = "{\"OK\":true,\"Error\":null,\"Ping\":false,\"Data\":null}\n";
  EXPECT_EQ(post("/api/quick-replies/delete", R"({"quickReplyId":)" + std::to_string(id) + "}").body, empty);
  EXPECT_EQ(post("/api/quick-replies/delete", R"({"quickReplyId":98765})").body, empty);
  // The service itself lets an update of a deleted reply pass without error; over HTTP the same
  // update is a plain 500, although deleting an unknown id just above is no failure.
  Answer gone = post("/api/quick-replies/update", R"({"updatedQuickReply":)" + reply + "}");
  EXPECT_EQ(gone.status, 500);
  EXPECT_EQ(gone.body, kInternal);
}

TEST_F(ApiE2ETest, ServiceLinesCarryTheirOwnRequestId) {
  // Leaves an earlier creation line in the log, so that the end of the test has another request's
  // id to compare with.
  createArticle("id one", 1);
  Answer a = post("/api/articles/article", R"({"Title":"id two","Content":"","ProjectId":1})",
                  "X-Request-ID: outer-request-id\r\n");
  ASSERT_EQ(a.status, 200);
  auto id = parse(a.body).at("Data").at("Article").at("Id").as_int64();
  // The tab closes the number: without it, articleId=12 would also match the line of
  // articleId=123.
  std::string line = "Created article, articleId=" + std::to_string(id) + "\t";
  // Standard error reaches us through a pipe: wait for the lines to arrive.
  ASSERT_TRUE(daemon_.Proc().WaitForStderr(line, std::chrono::seconds(10)));
  // A second wait, because the line with the client's id is a different one and may arrive later;
  // the text is copied only after both are in.
  ASSERT_TRUE(daemon_.Proc().WaitForStderr("outer-request-id", std::chrono::seconds(10)));
  std::string err = stderrText();
  std::smatch m;
  auto at = err.find(line);
  ASSERT_NE(at, std::string::npos);
  std::string rest = err.substr(at, err.find('\n', at) - at);
  EXPECT_EQ(rest.find("outer-request-id"), std::string::npos) << rest;
  EXPECT_NE(err.find("outer-request-id"), std::string::npos) << "the access log shows the request's own ID";
  // The pattern is case-sensitive, so id= does not match inside articleId=. 36 characters of hex
  // digits and hyphens is the length of a UUID in text form.
  ASSERT_TRUE(std::regex_search(rest, m, std::regex("id=([0-9a-f-]{36})"))) << rest;
  std::string first = m[1];
  // Searching backwards from just before this line finds the creation logged ahead of it, which
  // the first call of this test provides.
  auto prev = err.rfind("Created article, articleId=", at - 1);
  ASSERT_NE(prev, std::string::npos);
  std::string prevLine = err.substr(prev, err.find('\n', prev) - prev);
  EXPECT_EQ(prevLine.find(first), std::string::npos) << "two requests, two IDs";
}

TEST_F(ApiE2ETest, ConcurrentCreates) {
  // An imported id far above the sequence: every create races for the same id.
  EXPECT_EQ(data("/api/articles/import", R"({"articles":[{"ProjectId":1,"ArticleId":900000,"Title":"high"}]})")
                .at("ImportedCount")
                .as_int64(),
            1);
  ASSERT_EQ(Database().Exec("INSERT INTO quick_replies (id, article_id, text) VALUES (900000, 1, 'high')"), "");
  constexpr int n = 8;
  // Sized before the threads start and not resized afterwards, so each thread can write its own
  // element without a lock.
  std::vector<Answer> articles(n), replies(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      articles[i] = post("/api/articles/article",
                         R"({"Id":0,"Title":"parallel )" + std::to_string(i) + R"(","Content":"","ProjectId":1})");
    });
    threads.emplace_back([&, i] {
      replies[i] = post("/api/quick-replies/create", R"({"ArticleId":900000,"Text":"r)" + std::to_string(i) + R"("})");
    });
  }
  for (auto& t : threads) t.join();
  std::set<int64_t> articleIds, replyIds;
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(articles[i].status, 200) << articles[i].body;
    ASSERT_EQ(replies[i].status, 200) << replies[i].body;
    // auto takes the value out of the parsed document, which is a temporary gone at the end of the
    // statement; a reference into it would dangle.
    auto a = parse(articles[i].body).at("Data").at("Article");
    auto r = parse(replies[i].body).at("Data").at("QuickReply");
    EXPECT_EQ(a.at("Title").as_string(), "parallel " + std::to_string(i)) << "each answer is the caller's own row";
    EXPECT_EQ(r.at("Text").as_string(), "r" + std::to_string(i));
    EXPECT_GT(a.at("Id").as_int64(), 900000);
    EXPECT_GT(r.at("Id").as_int64(), 900000);
    articleIds.insert(a.at("Id").as_int64());
    replyIds.insert(r.at("Id").as_int64());
  }
  // Eight different ids from eight requests: the creates that lost the race ended with an id of
  // their own, not with another caller's row.
  EXPECT_EQ(articleIds.size(), static_cast<size_t>(n));
  EXPECT_EQ(replyIds.size(), static_cast<size_t>(n));
}

}  // namespace
