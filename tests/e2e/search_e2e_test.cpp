// The search call through the built binary: one request per shape of answer.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <boost/json/serialize.hpp>

#include "library/json/json.hpp"
#include "tests/support/daemon.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/pg_fixture.hpp"
#include "tests/support/process.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::Answer;

// A parse error is recorded but does not end the test: the value comes back either way, and the
// at() calls of the tests throw when a key is missing.
boost::json::value parse(const std::string& body) {
  auto [j, err] = json::ParseFirst(body);
  EXPECT_FALSE(err) << body;
  return j;
}

// One daemon serves the whole suite, so it and its port are static. The base set-up runs first
// because the configuration needs DSN(); without a server DSN nothing is started and port_ stays
// 0.
class SearchE2ETest : public testsupport::PgTest {
 public:
  static void SetUpTestSuite() {
    PgTest::SetUpTestSuite();
    if (testsupport::ServerDSN().empty()) return;
    daemon_.Start("kb-search-e2e", [](uint16_t port) {
      return testsupport::DBSection(DSN()) + testsupport::ConsoleLogsAndMigrations("INFO") +
             "httpd:\n  listen: 127.0.0.1:" + std::to_string(port) + "\n";
    });
    port_ = daemon_.Port();
  }
  static void TearDownTestSuite() {
    // The daemon works on the database of PgTest, so it ends before the base tears down.
    daemon_.Stop();
    PgTest::TearDownTestSuite();
  }

 protected:
  void SetUp() override {
    PgTest::SetUp();
    // A skip or a fatal failure in the base returns only from the base's own SetUp, so it has to
    // be checked here.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(daemon_.Running()) << "no server";
  }
  static Answer search(std::string_view body) {
    return testsupport::Request(port_, "POST", "/api/articles/search", body);
  }

  static inline testsupport::SuiteDaemon daemon_;
  static inline uint16_t port_ = 0;
};

TEST_F(SearchE2ETest, AnswerShapes) {
  // Written through the API, so the vector comes from the database itself.
  Answer created = testsupport::Request(port_, "POST", "/api/articles/article",
                                       R"({"Title":"Возврат денег","Content":"<p>Как оформить <b>возврат</b> за заказ &amp; доставку.</p>",)"
                           R"("ProjectId":1,"CreatorId":7})");
  ASSERT_EQ(created.status, 200) << created.body;
  auto id = std::to_string(parse(created.body).at("Data").at("Article").at("Id").as_int64());

  // A word form the text does not hold: "заказы" for "заказ".
  Answer hit = search(R"({"Query":"заказы доставка","ProjectIds":[1],"UserId":7})");
  ASSERT_EQ(hit.status, 200) << hit.body;
  EXPECT_EQ(hit.contentType.rfind("application/json", 0), 0u) << hit.contentType;
  EXPECT_TRUE(std::regex_match(
      hit.body,
      std::regex(R"(\{"OK":true,"Data":\{"Total":1,"Hits":\[\{"Id":)" + id +
                 R"(,"Title":"Возврат денег","ProjectId":1,"ParentId":null,"ArticleStatus":"draft",)"
                 R"("Snippet":"Как оформить возврат за \\u003cmark\\u003eзаказ\\u003c/mark\\u003e \\u0026amp; )"
                 R"(\\u003cmark\\u003eдоставку\\u003c/mark\\u003e.*","Rank":0\.[0-9e-]+\}\]\}\}\n)")))
      << hit.body;

  // The key is lower-case here. A request without a query gets an error (see the end), so an empty
  // hit list shows that this spelling is read as well.
  Answer none = search(R"({"query":"kangaroo","ProjectIds":[1],"UserId":7})");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, R"({"OK":true,"Data":{"Total":0,"Hits":[]}})" "\n");

  // One letter is missing from the word, so the hit must come marked as Fuzzy, with its snippet
  // taken from the title.
  Answer fuzzy = search(R"({"Query":"возврт","ProjectIds":[1],"UserId":7})");
  ASSERT_EQ(fuzzy.status, 200) << fuzzy.body;
  auto f = parse(fuzzy.body).at("Data");
  ASSERT_EQ(f.at("Hits").as_array().size(), 1u) << fuzzy.body;
  EXPECT_EQ(f.at("Hits").as_array()[0].at("Fuzzy"), true);
  // Parsing has undone the JSON escapes, so the marks compare as plain text.
  EXPECT_EQ(f.at("Hits").as_array()[0].at("Snippet").as_string(), "<mark>Возврат</mark> денег");

  // Another user sees nothing of the draft.
  EXPECT_EQ(search(R"({"Query":"возврат","ProjectIds":[1],"UserId":8})").body,
            R"({"OK":true,"Data":{"Total":0,"Hits":[]}})" "\n");

  // Quotes, text search operators, open parentheses, a NUL (which PostgreSQL text cannot hold) and
  // a four-byte character: only the status matters.
  Answer hostile = search(R"({"Query":"'\"&|!:*()\\ (((  \u0000 😀 -","ProjectIds":[1],"UserId":7})");
  EXPECT_EQ(hostile.status, 200) << hostile.body;

  // A blank query and an absent one must give the same answer.
  for (const std::string body : {R"({"Query":"  "})", R"({"ProjectIds":[1]})"}) {
    Answer invalid = search(body);
    EXPECT_EQ(invalid.status, 500);
    EXPECT_EQ(invalid.body,
              R"({"OK":false,"Error":{"Code":"invalid","Text":"no search query"},"Ping":false,"Data":null})" "\n");
  }
}

}  // namespace
