/*
 * Runs the request and response wrappers against a Recorder and compares what it received with the
 * expected status, headers and body. The table tests build a fresh request or response for each
 * row, so no state passes between rows. The other tests use the fixture's Resp, whose output lands
 * in the fixture's Recorder, or build their own requests and read form values from them.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "library/httpd/req.hpp"
#include "library/httpd/resp.hpp"
#include "library/httpd/testing.hpp"

namespace httpd {
namespace {

// Fields gives two names for each member. The writer tests expect the first as the output key, as
// in {"Id":7,"Title":...}, while the decode table also reads a body that spells the key "title".
struct Item {
  int64_t Id = 0;
  std::string Title;
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v(fields::Named("Id", "id"), self.Id);
    v(fields::Named("Title", "title"), self.Title);
  }
};

// Resp keeps a pointer to router and a reference to rec, so both are declared before it and are
// destroyed after it.
struct ReqRespTest : ::testing::Test {
  Router router{nullptr};
  Recorder rec;
  Request raw = NewRequest("GET", "/x");
  Resp resp{&router, rec};
};

TEST_F(ReqRespTest, DecodeJSON) {
  struct Case {
    std::string body;
    bool ok;
    Item want;
  };
  // Numbers are not clamped here, unlike form and path integers: 99999999999999999999 is above the
  // int64 maximum and must be refused. An empty or blank body is an error too, not an empty Item,
  // and the text "1" is not converted to a number.
  const Case cases[] = {
      {R"({"Id": 5, "title": "t"})", true, {5, "t"}},
      {R"({"Id": 1} {"Id": 2})", true, {1, ""}},  // only the first value is read
      {R"({"Id": 1, "Other": [1,2]})", true, {1, ""}},
      {"", false, {}},
      {"   ", false, {}},
      {R"({"Id": 1,})", false, {}},
      {R"({"Id": "1"})", false, {}},
      {R"({"Id": 1e400})", false, {}},
      {R"({"Id": 99999999999999999999})", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Request r = NewRequest("POST", "/x", c.body);
    Req q(r, &router, {});
    Item got;
    errs::Error err = q.DecodeJSON(got);
    if (c.ok) {
      // ASSERT leaves the whole test, not just this row, so the rows after a failing one are not
      // run.
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(got.Id, c.want.Id);
      EXPECT_EQ(got.Title, c.want.Title);
    } else {
      ASSERT_TRUE(err);
      ASSERT_NE(err.As<BadRequestError>(), nullptr);
      EXPECT_TRUE(err.Message().starts_with("Bad request: ")) << err.Message();
      // The message must go on after the prefix: an error that gives no reason fails here.
      EXPECT_GT(err.Message().size(), std::string("Bad request: ").size());
    }
  }
}

TEST_F(ReqRespTest, JSONAnswerEscapesAndCounts) {
  ASSERT_FALSE(resp.JSON(Item{7, "a<b>&\u2028"}));
  // The title's <, >, & and U+2028 each become a six-character escape. With the closing newline
  // the body is 46 bytes, and that is the number expected in both Content-Length and TotalBytes.
  const std::string want = "{\"Id\":7,\"Title\":\"a\\u003cb\\u003e\\u0026\\u2028\"}\n";
  EXPECT_EQ(rec.Body, want);
  EXPECT_EQ(rec.Code, 200);
  EXPECT_EQ(rec.Sent.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(rec.Sent.Get("Content-Length"), std::to_string(want.size()));
  EXPECT_EQ(resp.Status(), 200);
  EXPECT_EQ(resp.TotalBytes(), static_cast<int64_t>(want.size()));
  // The encoding buffer went back to the pool.
  EXPECT_GE(router.getBuffer().capacity(), want.size());
}

TEST_F(ReqRespTest, WritersRecordStatusAndBytes) {
  struct Case {
    std::string name;
    std::function<void(Resp&)> write;
    int code;      // as sent
    int status;    // as recorded by the Resp
    std::string body;
    std::string ctype;
  };
  // In the last row the Recorder reports 200 while the Resp still reports 0, because a bare Write
  // does not pass through Resp::WriteHeader. The plain errors end in a newline that counts as
  // body, so "gone" makes 5 bytes.
  const Case cases[] = {
      {"Text", [](Resp& s) { (void)s.Text("hi"); }, 200, 200, "hi", "text/plain; charset=utf-8"},
      {"TextStatus", [](Resp& s) { (void)s.TextStatus("made", 201); }, 201, 201, "made", "text/plain; charset=utf-8"},
      {"JSONError", [](Resp& s) { (void)s.JSONError(Item{}); }, 500, 500, "{\"Id\":0,\"Title\":\"\"}\n",
       "application/json; charset=utf-8"},
      {"ErrorBadRequest", [](Resp& s) { (void)s.ErrorBadRequest(); }, 400, 400, "Bad request\n",
       "text/plain; charset=utf-8"},
      {"ErrorInternal", [](Resp& s) { (void)s.ErrorInternal(); }, 500, 500, "Internal server error\n",
       "text/plain; charset=utf-8"},
      {"Error404", [](Resp& s) { (void)s.Error404("gone"); }, 404, 404, "gone\n", "text/plain; charset=utf-8"},
      {"StatusAccepted", [](Resp& s) { (void)s.StatusAccepted(); }, 202, 202, "", ""},
      {"bare Write", [](Resp& s) { (void)s.Write("raw"); }, 200, 0, "raw", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // TotalBytes adds up over the life of a Resp, so sharing one between rows would break the
    // count.
    Recorder r;
    Resp s(&router, r);
    c.write(s);
    EXPECT_EQ(r.Code, c.code);
    EXPECT_EQ(s.Status(), c.status);
    EXPECT_EQ(r.Body, c.body);
    EXPECT_EQ(s.TotalBytes(), static_cast<int64_t>(c.body.size()));
    EXPECT_EQ(r.Sent.Get("Content-Type"), c.ctype);
  }
}

TEST_F(ReqRespTest, AttachmentEscapesTheName) {
  std::istringstream content("%PDF-1.4 data");
  Req q(raw, &router, {});
  ASSERT_FALSE(resp.Attachment(q, "my report.pdf", {}, content));
  EXPECT_EQ(rec.Sent.Get("Content-Disposition"), "attachment; filename=my+report.pdf");
  EXPECT_EQ(rec.Sent.Get("Content-Type"), "application/pdf");
  EXPECT_EQ(rec.Body, "%PDF-1.4 data");
  // The two UTF-8 bytes of é are escaped one by one, as %C3 and %A9.
  EXPECT_EQ(QueryEscape("a/b?c=d&é~"), "a%2Fb%3Fc%3Dd%26%C3%A9~");
}

TEST_F(ReqRespTest, IsHTTPS) {
  struct Case {
    bool tls;
    std::string proto, host;
    bool want;
  };
  // Any one of the three signs is enough. The upper-case row requires the protocol to be compared
  // without regard to case, and the host row counts only because its value carries the https
  // scheme.
  const Case cases[] = {
      {true, "", "", true},
      {false, "HTTPS", "", true},
      {false, "", "https://x", true},
      {false, "http", "example.com", false},
      {false, "", "", false},
  };
  for (const auto& c : cases) {
    Request r = NewRequest("GET", "/");
    r.tls = c.tls;
    // Empty values are not set, so these rows test an absent header rather than an empty one.
    if (!c.proto.empty()) r.msg.set("X-Forwarded-Proto", c.proto);
    if (!c.host.empty()) r.msg.set("X-Forwarded-Host", c.host);
    EXPECT_EQ(Req(r, &router, {}).IsHTTPS(), c.want) << c.proto << c.host;
  }
}

TEST_F(ReqRespTest, FormValues) {
  // In the body %2B stands for a literal plus and + for a space. %zz is not a valid escape: that
  // value reads as empty and the other fields stay readable.
  Request post = NewRequest("POST", "/x?a=1&b=query", "b=2%2B&c=x+y&bad=%zz");
  post.msg.set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  Req q(post, &router, {});
  EXPECT_EQ(q.FormInt("a"), 1);   // the query, when the body lacks it
  EXPECT_EQ(q.FormValue("b"), "2+");  // the body first
  EXPECT_EQ(q.FormValue("c"), "x y");
  EXPECT_EQ(q.FormValue("bad"), "");
  EXPECT_EQ(q.FormInt32("missing"), 0);

  // A GET body is not a form.
  Request get = NewRequest("GET", "/x?n=99999999999", "n=3");
  get.msg.set("Content-Type", "application/x-www-form-urlencoded");
  Req g(get, &router, {});
  // The query's 99999999999 does not fit 32 bits and is clamped, while FormInt64 returns it whole.
  // A 3 here would mean the body had been read.
  EXPECT_EQ(g.FormInt32("n"), 2147483647);
  EXPECT_EQ(g.FormInt64("n"), 99999999999);

  // A multipart body comes after the query; file parts are not form values.
  Request mp = NewRequest("POST", "/x?q=5",
                          "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"n.txt\"\r\n\r\n9\r\n"
                          "--XyZ\r\nContent-Disposition: form-data; name=\"n\"\r\n\r\n-42\r\n"
                          "--XyZ\r\nContent-Disposition: form-data; name=\"q\"\r\n\r\n7\r\n--XyZ--\r\n");
  // The boundary has to match the --XyZ lines in the body, or the parts cannot be told apart.
  mp.msg.set("Content-Type", "multipart/form-data; boundary=XyZ");
  Req m(mp, &router, {});
  EXPECT_EQ(m.FormInt("n"), -42);
  // q is 5 in the query and 7 in the body, so the query wins, the reverse of the url-encoded form
  // above.
  EXPECT_EQ(m.FormInt("q"), 5);
  EXPECT_EQ(m.FormInt("file"), 0);
}

}  // namespace
}  // namespace httpd
