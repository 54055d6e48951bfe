/*
 * Serves a small temporary directory through a real Router and checks status, body and headers,
 * then tests the path, type and date helpers directly. Each fixture test writes its own files with
 * one fixed modification time, so date headers can be compared as literal text. Requests go
 * through get(), which adds headers, runs the router and returns the recorded answer. The file
 * data.bin holds ten digits, each equal to its offset, so a range answer shows at once which bytes
 * were sent.
 */
#include "library/httpd/static.hpp"

#include <gtest/gtest.h>
#include <utime.h>

#include <filesystem>
#include <fstream>

#include "library/httpd/req.hpp"
#include "library/httpd/resp.hpp"
#include "library/httpd/router.hpp"
#include "library/httpd/testing.hpp"

namespace httpd {
namespace {

namespace fs = std::filesystem;

// A root with a few files, and a secret beside it that must stay out of reach.
struct StaticTest : ::testing::Test {
  // The process id and the test name keep parallel runs and different tests out of each other's
  // files. root is initialized from dir and must stay declared after it.
  fs::path dir = fs::temp_directory_path() / ("kb-static-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::path root = dir / "root";
  std::unique_ptr<Router> router = NewRouter(nullptr);
  static constexpr time_t kMtime = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT

  void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    // Sets access and modification time to a whole second. HTTP dates have no fractions, so a
    // finer file time could not be matched exactly by the headers in these tests.
    utimbuf t{kMtime, kMtime};
    ::utime(p.c_str(), &t);
  }

  void SetUp() override {
    write(root / "css/site.css", "body{color:red}");
    write(root / "docs/index.html", "<html>docs</html>");
    write(root / "data.bin", "0123456789");
    // Lies in dir, one level above the served root, so a ".." that got through would reach it and
    // show its text in a body.
    write(dir / "secret", "top secret");
    router->Static("/static/*", root.string());
  }
  void TearDown() override { fs::remove_all(dir); }

  Recorder get(std::string_view target, std::vector<std::pair<std::string, std::string>> headers = {},
               std::string_view method = "GET") {
    Request r = NewRequest(method, target);
    for (auto& [k, v] : headers) r.msg.set(k, v);
    Recorder rec;
    router->ServeHTTP(rec, r);
    return rec;
  }
};

// The location column holds relative targets: a directory without its slash gains one, a file with
// a slash loses it, and an explicit index page leads back to its directory. "/static/css/" has no
// index page and so yields a listing.
TEST_F(StaticTest, ServesFilesDirectoriesAndRedirects) {
  struct Case {
    std::string target;
    int code;
    std::string body;      // a text the body must hold
    std::string location;  // for redirects
  };
  const Case cases[] = {
      {"/static/css/site.css", 200, "body{color:red}", ""},
      {"/static/docs/", 200, "<html>docs</html>", ""},
      {"/static/docs", 301, "", "docs/"},
      {"/static/docs/index.html", 301, "", "./"},
      {"/static/css/site.css/", 301, "", "../site.css"},
      {"/static/docs?x=1", 301, "", "docs/?x=1"},
      {"/static/css/", 200, "<a href=\"site.css\">site.css</a>", ""},
      {"/static/missing", 404, "404 page not found\n", ""},
      // Attempts to climb out of the root resolve inside it.
      {"/static/../secret", 404, "404 page not found\n", ""},
      {"/static/css/../../secret", 404, "404 page not found\n", ""},
      {"/static/%2e%2e/%2e%2e/secret", 404, "404 page not found\n", ""},
      {"/static/..%2fsecret", 404, "404 page not found\n", ""},
      {"/static/css/../data.bin", 200, "0123456789", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Recorder rec = get(c.target);
    EXPECT_EQ(rec.Code, c.code);
    // An empty text is found in any body, so for the redirect rows only the code and the location
    // are really compared.
    EXPECT_NE(rec.Body.find(c.body), std::string::npos) << rec.Body;
    EXPECT_EQ(rec.Sent.Get("Location"), c.location);
    // Checked on every row, so a leak would fail the test even if the status looked right.
    EXPECT_EQ(rec.Body.find("top secret"), std::string::npos);
  }
  Recorder css = get("/static/css/site.css");
  EXPECT_EQ(css.Sent.Get("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(css.Sent.Get("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
  // The length of "body{color:red}": 4 for "body", 9 for "color:red" and 2 for the braces.
  EXPECT_EQ(css.Sent.Get("Content-Length"), "15");
  EXPECT_EQ(get("/static/css/site.css", {}, "POST").Code, 405);
}

// Each row is one request for the ten-byte file with its conditions. Failed preconditions give
// 412, or 304 where the client's copy is still current; a range gives 206 with its place in the
// file, or 416 when it cannot be read or starts past the end.
TEST_F(StaticTest, ConditionalAndRangeRequests) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string method;
    int code;
    std::string body;
    std::string contentRange;
  };
  // at equals the file's modification time and before is one second earlier, the smallest step an
  // HTTP date can express, so the rows test both sides of the comparison.
  const std::string at = "Tue, 14 Nov 2023 22:13:20 GMT", before = "Tue, 14 Nov 2023 22:13:19 GMT";
  // Last positions are inclusive, so "bytes=2-5" is four bytes. A suffix counts from the end: "-3"
  // of 10 starts at 10 - 3 = 7 and gives 7-9. An end past the file is cut to 9, while a start at
  // 10 overlaps nothing. Two ranges of "0-9" ask for 20 bytes of a 10-byte file, and the whole
  // file is expected instead.
  const Case cases[] = {
      {"not modified", {{"If-Modified-Since", at}}, "GET", 304, "", ""},
      {"modified", {{"If-Modified-Since", before}}, "GET", 200, "0123456789", ""},
      {"unparsable date ignored", {{"If-Modified-Since", "yesterday"}}, "GET", 200, "0123456789", ""},
      {"unmodified since fails", {{"If-Unmodified-Since", before}}, "GET", 412, "", ""},
      {"unmodified since holds", {{"If-Unmodified-Since", at}}, "GET", 200, "0123456789", ""},
      {"none match any", {{"If-None-Match", "*"}}, "GET", 304, "", ""},
      {"if-match other", {{"If-Match", "\"abc\""}}, "GET", 412, "", ""},
      {"range", {{"Range", "bytes=2-5"}}, "GET", 206, "2345", "bytes 2-5/10"},
      {"open range", {{"Range", "bytes=7-"}}, "GET", 206, "789", "bytes 7-9/10"},
      {"suffix range", {{"Range", "bytes=-3"}}, "GET", 206, "789", "bytes 7-9/10"},
      {"end past size", {{"Range", "bytes=8-100"}}, "GET", 206, "89", "bytes 8-9/10"},
      {"no overlap", {{"Range", "bytes=10-"}}, "GET", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"malformed", {{"Range", "bytes=x-1"}}, "GET", 416, "invalid range\n", ""},
      {"wrong unit", {{"Range", "items=1-2"}}, "GET", 416, "invalid range\n", ""},
      {"too much asked", {{"Range", "bytes=0-9,0-9"}}, "GET", 200, "0123456789", ""},
      {"if-range stale", {{"Range", "bytes=2-5"}, {"If-Range", before}}, "GET", 200, "0123456789", ""},
      {"if-range fresh", {{"Range", "bytes=2-5"}, {"If-Range", at}}, "GET", 206, "2345", "bytes 2-5/10"},
      {"head", {}, "HEAD", 200, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Router& r = *router;
    r.HEAD("/h/*", NewStaticHandler(root.string()));  // HEAD needs its own registration
    // The HEAD row uses the "/h/" mount, which serves the same root; the other rows go through the
    // mount made in SetUp.
    Recorder rec = get(c.method == "HEAD" ? "/h/data.bin" : "/static/data.bin", c.headers, c.method);
    EXPECT_EQ(rec.Code, c.code);
    EXPECT_EQ(rec.Body, c.body);
    EXPECT_EQ(rec.Sent.Get("Content-Range"), c.contentRange);
    // A 304 has no body, so it must not describe one with a type.
    if (c.code == 304) {
      EXPECT_FALSE(rec.Sent.Has("Content-Type"));
    }
    // The body is empty, but the length must be the one a GET would announce.
    if (c.method == "HEAD") {
      EXPECT_EQ(rec.Sent.Get("Content-Length"), "10");
    }
    router = NewRouter(nullptr);
    router->Static("/static/*", root.string());
  }
}

// Two ranges come back as one multipart body, each part with its own Content-Range and type.
TEST_F(StaticTest, MultipleRanges) {
  Recorder rec = get("/static/data.bin", {{"Range", "bytes=0-1,5-6"}});
  EXPECT_EQ(rec.Code, 206);
  std::string ctype(rec.Sent.Get("Content-Type"));
  ASSERT_TRUE(ctype.starts_with("multipart/byteranges; boundary="));
  // The boundary is taken from the header and used to build the expected body, so the test depends
  // on the two agreeing and not on a particular value.
  std::string boundary = ctype.substr(ctype.find('=') + 1);
  // The line break before a later delimiter belongs to the delimiter, not to the part's data, so
  // the first delimiter has none and the parts hold exactly "01" and "56".
  std::string want = "--" + boundary + "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01" +
                     "\r\n--" + boundary + "\r\nContent-Range: bytes 5-6/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n56" +
                     "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(rec.Body, want);
  // The length covers delimiters and part headers too, not just the four bytes of file data.
  EXPECT_EQ(rec.Sent.Get("Content-Length"), std::to_string(want.size()));
}

TEST(ContentTest, TypesPathsAndDates) {
  // The extension is matched without regard to case, and a name without one yields an empty type.
  EXPECT_EQ(ContentTypeByExtension("a/b.HTML"), "text/html; charset=utf-8");
  EXPECT_EQ(ContentTypeByExtension("noext"), "");
  EXPECT_EQ(DetectContentType("  <!DOCTYPE html><html>"), "text/html; charset=utf-8");
  EXPECT_EQ(DetectContentType("\x89PNG\r\n\x1a\nrest"), "image/png");
  EXPECT_EQ(DetectContentType("plain words\n"), "text/plain; charset=utf-8");
  // The length is passed explicitly because the data starts with a NUL, at which a plain literal
  // would end and leave nothing to detect.
  EXPECT_EQ(DetectContentType(std::string("\x00\x01\x02", 3)), "application/octet-stream");

  // Rooted paths drop a ".." that would climb above "/", while the relative "a/../../b" keeps the
  // one it cannot resolve. A trailing slash is not kept.
  const std::pair<std::string, std::string> clean[] = {
      {"/../a", "/a"}, {"/a/./b/../c/", "/a/c"}, {"//a//b", "/a/b"}, {"/..", "/"}, {"a/../../b", "../b"}, {"", "."},
  };
  for (const auto& [in, out] : clean) EXPECT_EQ(CleanPath(in), out) << in;

  std::chrono::system_clock::time_point t;
  // The same instant in the three date forms, one with a two-digit year and one without a zone;
  // each must format back to the first form.
  for (const char* d : {"Tue, 14 Nov 2023 22:13:20 GMT", "Tuesday, 14-Nov-23 22:13:20 GMT", "Tue Nov 14 22:13:20 2023"}) {
    ASSERT_TRUE(ParseHTTPDate(d, t)) << d;
    EXPECT_EQ(FormatHTTPDate(t), "Tue, 14 Nov 2023 22:13:20 GMT");
  }
  EXPECT_FALSE(ParseHTTPDate("14 Nov 2023", t));
}

// Dates past the clock's range (found by fuzzing: the conversion overflowed)
// compare as the far future or the far past.
TEST_F(StaticTest, DatesBeyondTheClockRange) {
  std::chrono::system_clock::time_point t;
  // A clock that counts nanoseconds in 64 bits ends in the year 2262, so 4046 must become the
  // largest time point and not wrap round to an early one.
  ASSERT_TRUE(ParseHTTPDate("Tue, 14 Nov 4046 22:13:20 GMT", t));
  EXPECT_EQ(t, std::chrono::system_clock::time_point::max());
  ASSERT_TRUE(ParseHTTPDate("Mon, 01 Jan 1000 00:00:00 GMT", t));
  EXPECT_EQ(t, std::chrono::system_clock::time_point::min());

  const char* future = "Tue, 14 Nov 4046 22:13:20 GMT";
  const char* past = "Mon, 01 Jan 1000 00:00:00 GMT";
  // The clamped values still order correctly against the file's 2023 time: it is not newer than
  // the far future, hence 304 and 200, but it is newer than the far past, hence 200 and 412.
  EXPECT_EQ(get("/static/data.bin", {{"If-Modified-Since", future}}).Code, 304);
  EXPECT_EQ(get("/static/data.bin", {{"If-Modified-Since", past}}).Code, 200);
  EXPECT_EQ(get("/static/data.bin", {{"If-Unmodified-Since", future}}).Code, 200);
  EXPECT_EQ(get("/static/data.bin", {{"If-Unmodified-Since", past}}).Code, 412);
  // A far-future date would pass a mere "not modified since" test, so the full ten bytes, and not
  // the last two, show that equality is required.
  auto r = get("/static/data.bin", {{"Range", "bytes=-2"}, {"If-Range", future}});
  EXPECT_EQ(r.Code, 200);  // If-Range needs the exact modification time
  EXPECT_EQ(r.Body, "0123456789");
}

}  // namespace
}  // namespace httpd
