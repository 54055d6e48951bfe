/*
 * Sends requests through a Router into a Recorder and compares the status, body, headers and
 * captured log lines. The fixture builds a router with one root middleware that leaves a marker
 * header, so a test can tell whether a request got past routing. Each test registers its own
 * routes on that router before serving. The remaining tests cover a router without a log, closing,
 * and the buffer pool.
 */
#include "library/httpd/router.hpp"

#include <gtest/gtest.h>

#include <tuple>

#include "library/httpd/req.hpp"
#include "library/httpd/resp.hpp"
#include "library/httpd/testing.hpp"
#include "library/logs/testing.hpp"

namespace httpd {
namespace {

struct Answer {
  int code;
  std::string body;
  Recorder rec;
};

struct RouterTest : ::testing::Test {
  // Declared before router, which keeps a raw pointer to this log; members are destroyed in
  // reverse order, so the log outlives the router.
  logs::Captured cap = logs::NewCaptured();
  std::unique_ptr<Router> router = NewRouter(&cap.logs->Get("test"));

  RouterTest() {
    // A marker header shows whether the middleware chain ran.
    router->Middleware("/", [](const ctx::Context& c, Req& q, Resp& s, const Handler& next) {
      s.Header().Set("X-Chain", "yes");
      // This one request is answered without calling next, which shows a middleware handling
      // OPTIONS for a path that has only a POST handler.
      if (q.Method() == "OPTIONS" && q.Path() == "/answered") return s.RespWithStatus(200);
      return next(c, q, s);
    });
  }

  Recorder serve(std::string_view method, std::string_view target) {
    Recorder rec;
    Request r = NewRequest(method, target);
    router->ServeHTTP(rec, r);
    return rec;
  }
};

// A 404 or 405 is answered straight from the match, so the marker header must be missing; it must
// be present once the chain was entered, even when the request then ends in a 500.
TEST_F(RouterTest, RoutingErrorsSkipTheChain) {
  router->POST("/post", [](const ctx::Context&, Req&, Resp& s) { return s.Text("ok"); });
  router->POST("/answered", [](const ctx::Context&, Req&, Resp& s) { return s.Text("ok"); });
  struct Case {
    std::string method, target;
    int code;
    std::string body;
    bool chain;
  };
  const Case cases[] = {
      {"GET", "/nope", 404, "404 page not found\n", false},
      {"GET", "/post", 405, "Method not allowed\n", false},
      {"POST", "/post", 200, "ok", true},
      {"OPTIONS", "/answered", 200, "", true},
      // OPTIONS reaches the chain; with nobody answering it, the missing handler is a fault.
      {"OPTIONS", "/post", 500, "Internal server error\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Recorder rec = serve(c.method, c.target);
    EXPECT_EQ(rec.Code, c.code);
    EXPECT_EQ(rec.Body, c.body);
    EXPECT_EQ(rec.Sent.Has("X-Chain"), c.chain);
    // The 500 row is included: an answer made by PlainError carries these two headers whether it
    // comes from handleError or from the catch block.
    if (c.code >= 400) {
      EXPECT_EQ(rec.Sent.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(rec.Sent.Get("X-Content-Type-Options"), "nosniff");
    }
  }
}

// What the server may run apart from handlers that can block: whatever is
// answered without a handler, and the routes marked instant.
TEST_F(RouterTest, InstantRequests) {
  auto ok = [](const ctx::Context&, Req&, Resp& s) { return s.Text("ok"); };
  router->POST("/api/call", ok);
  router->GET("/healthz", ok);
  router->MarkInstant("/healthz");
  router->GET("/files/*", ok);
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"GET", "/nope", true},          // 404
      {"GET", "/api/call", true},      // 405
      {"POST", "/healthz", true},      // 405
      {"OPTIONS", "/api/call", true},  // no handler: the middleware answers
      {"GET", "/healthz", true},       // marked
      {"POST", "/api/call", false},
      {"GET", "/files/a", false},
  };
  // Nothing is served here: Instant only matches, so the handlers and the marker middleware are
  // not run.
  for (const auto& [method, path, instant] : cases) {
    EXPECT_EQ(router->Instant(method, path), instant) << method << " " << path;
  }
}

// Covers the ways a handler can end: a bad request, the same error wrapped, a cancellation, a
// panic, a standard exception and a normal answer. Wrapping matters for the first two: a bare bad
// request shows its text to the client with a 400, but the wrapped one becomes a logged 500 with a
// neutral body.
TEST_F(RouterTest, ReturnedErrorsAndFaults) {
  router->GET("/bad", [](const ctx::Context&, Req&, Resp&) { return NewBadRequestError("Bad request: EOF"); });
  router->GET("/wrapped", [](const ctx::Context&, Req&, Resp&) {
    return errs::Wrap(NewBadRequestError("Bad request: EOF"), "outer");
  });
  // Unlike the bad request above, a cancellation is still recognized after wrapping, so it
  // produces neither an answer nor a log line.
  router->GET("/canceled", [](const ctx::Context&, Req&, Resp&) { return errs::Wrap(errs::ErrCanceled, "query"); });
  router->GET("/throw", [](const ctx::Context&, Req&, Resp&) -> errs::Error { errs::Panic("boom"); });
  router->GET("/std", [](const ctx::Context&, Req&, Resp&) -> errs::Error { throw std::out_of_range("range"); });
  router->GET("/ok", [](const ctx::Context&, Req&, Resp& s) { return s.Text("fine"); });

  struct Case {
    std::string target;
    int code;
    std::string body;
    std::string log;  // a text the log must hold; empty: nothing logged
  };
  const Case cases[] = {
      {"/bad", 400, "Bad request: EOF\n", ""},
      {"/wrapped", 500, "Internal server error\n", "Internal server errorouter"},
      {"/canceled", 200, "", ""},
      {"/throw", 500, "Internal server error\n", "boom"},
      {"/std", 500, "Internal server error\n", "range"},
      {"/ok", 200, "fine", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // The log is shared by the whole loop, so it is emptied for each row; otherwise the counts
    // below would include earlier faults.
    cap.writer->Clear();
    Recorder rec = serve("GET", c.target);
    EXPECT_EQ(rec.Code, c.code);
    EXPECT_EQ(rec.Body, c.body);
    // The 200 in this row is what the Recorder reports when nothing was sent, so Wrote() is needed
    // to tell silence from a real answer.
    if (c.target == "/canceled") {
      EXPECT_FALSE(rec.Wrote());
    }
    if (c.log.empty()) {
      EXPECT_TRUE(cap.writer->Lines().empty());
    } else {
      // Exactly one match for the text and one for the level means a fault is logged once, not
      // both in handleError and in the catch block.
      EXPECT_EQ(cap.writer->Grep(c.log).size(), 1u);
      EXPECT_EQ(cap.writer->Grep("ERROR").size(), 1u);
    }
  }
}

// The two routes reach the two places that log: the panic lands in the catch block and the
// returned error in handleError. Both must skip the null log and still answer.
TEST(RouterNoLogTest, FaultsAnsweredWithoutLog) {
  auto router = NewRouter(nullptr);
  router->GET("/throw", [](const ctx::Context&, Req&, Resp&) -> errs::Error { errs::Panic("boom"); });
  router->GET("/err", [](const ctx::Context&, Req&, Resp&) { return errs::New("x"); });
  for (const char* t : {"/throw", "/err"}) {
    Recorder rec;
    Request r = NewRequest("GET", t);
    router->ServeHTTP(rec, r);
    EXPECT_EQ(rec.Code, 500);
    EXPECT_EQ(rec.Body, "Internal server error\n");
  }
}

// Close only sets a flag and signals the event; ServeHTTP does not look at either, so a request
// after closing is answered as before.
TEST_F(RouterTest, CloseIsIdempotentAndServingGoesOn) {
  router->GET("/ok", [](const ctx::Context&, Req&, Resp& s) { return s.Text("fine"); });
  EXPECT_FALSE(router->Closed().IsSet());
  auto e1 = router->Close();
  auto e2 = router->Close();
  EXPECT_TRUE(e1.IsSet());
  EXPECT_TRUE(e2.IsSet());
  EXPECT_TRUE(router->Closed().IsSet());
  EXPECT_EQ(serve("GET", "/ok").Body, "fine");
}

TEST_F(RouterTest, BufferPoolReusesCapacity) {
  std::string b = router->getBuffer();
  // 4096 characters do not fit in a string's in-place storage, so the moves into and out of the
  // pool hand over one heap block, and its address can be compared below.
  b.assign(4096, 'x');
  const char* data = b.data();
  router->releaseBuffer(std::move(b));
  std::string again = router->getBuffer();
  EXPECT_TRUE(again.empty());
  EXPECT_GE(again.capacity(), 4096u);
  EXPECT_EQ(again.data(), data);
}

}  // namespace
}  // namespace httpd
