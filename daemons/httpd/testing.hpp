/*
 * Builds a route table in which handlers provoke particular server behaviours: echoes, errors,
 * panics, waits, large answers and a choice of where the handler runs. A test talks to it over
 * requests and, for the waiting routes, through the object's public events and counter. Those
 * handlers capture this, so the TestAPI has to outlive the routes it returned and the requests
 * running in them.
 */
#pragma once
// A small API subtree for the server tests.
#include <atomic>
#include <chrono>
#include <thread>

#include "daemons/httpd/routes.hpp"
#include "library/async/async.hpp"
#include "library/fiber/fiber.hpp"
#include "library/httpd/req.hpp"
#include "library/httpd/resp.hpp"
#include "schema/error.hpp"

namespace httpd::testing {

struct Payload {
  int64_t Id = 0;
  // Self deduces as a const or a mutable Payload, so one field list can serve both reading a
  // record and filling it.
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v(fields::Named("Id", "id"), self.Id);
  }
};

class TestAPI final : public RoutesProvider {
 public:
  async::Event waitCanceled;  // signalled when /wait sees its context cancelled
  async::Event release;       // lets the requests held by /block go on
  std::atomic<int> blocked{0};  // requests inside /block

  std::unique_ptr<httpd::Route> Routes() override {
    auto r = httpd::NewRoute();
    auto ok = [](const ctx::Context&, httpd::Req&, httpd::Resp& s) { return s.Text("ok"); };
    r->GET("/ok", ok);
    r->POST("/ok", ok);
    r->GET("/ctx", [](const ctx::Context& c, httpd::Req& q, httpd::Resp& s) {
      auto v = [&](const char* k) { return c.Value(k) ? *c.Value(k) : std::string("<none>"); };
      return s.Text(v("id") + "|" + v("ip") + "|" + v("ua") + "|" + std::string(q.Header("X-Request-ID")));
    });
    // The return type is spelled out because the body has no return statement and would otherwise
    // deduce void.
    r->GET("/throw", [](const ctx::Context&, httpd::Req&, httpd::Resp&) -> errs::Error { errs::Panic("kaboom"); });
    r->GET("/notfound", [](const ctx::Context&, httpd::Req&, httpd::Resp&) { return schema::ErrNotFound; });
    r->GET("/norows", [](const ctx::Context&, httpd::Req&, httpd::Resp&) { return errs::ErrNoRows; });
    r->GET("/internal", [](const ctx::Context&, httpd::Req&, httpd::Resp&) { return errs::New("db down"); });
    r->GET("/canceled", [](const ctx::Context&, httpd::Req&, httpd::Resp&) { return errs::ErrCanceled; });
    r->POST("/json", [](const ctx::Context&, httpd::Req& q, httpd::Resp& s) {
      Payload p;
      // A body that fails to decode ends the request with the decoder's error; nothing is echoed
      // then.
      if (auto err = q.DecodeJSON(p)) return err;
      return s.JSON(p);
    });
    r->POST("/size", [](const ctx::Context&, httpd::Req& q, httpd::Resp& s) {
      return s.Text(std::to_string(q.Body().size()));
    });
    r->GET("/slow", [](const ctx::Context&, httpd::Req& q, httpd::Resp& s) {
      fiber::Sleep(std::chrono::milliseconds(q.FormInt("ms")));
      return s.Text("slow " + q.FormValue("ms"));
    });
    r->GET("/wait", [this](const ctx::Context&, httpd::Req& q, httpd::Resp& s) {
      // The request's own context: the server cancels it when the client leaves.
      if (q.Context().WaitFor(std::chrono::seconds(5))) waitCanceled.Signal();
      return s.Text("waited");
    });
    r->GET("/block", [this](const ctx::Context&, httpd::Req&, httpd::Resp& s) {
      // Counted before the wait, so a test can watch blocked until its requests are held and only
      // then signal release. The ten second limit lets the handler finish even if release never
      // comes.
      blocked++;
      release.WaitFor(std::chrono::seconds(10));
      blocked--;
      return s.Text("released");
    });
    // Waits ms unless its context is cancelled first.
    r->GET("/pause", [](const ctx::Context&, httpd::Req& q, httpd::Resp& s) -> errs::Error {
      if (q.Context().WaitFor(std::chrono::milliseconds(q.FormInt("ms")))) return errs::ErrCanceled;
      return s.Text("paused");
    });
    // Where the handler runs: as a fiber of the I/O thread, or on a thread.
    auto where = [](const ctx::Context&, httpd::Req&, httpd::Resp& s) {
      return s.Text(fiber::Active() ? "fiber" : "thread");
    };
    r->GET("/where", where);
    // Which thread runs the handler.
    r->GET("/thread", [](const ctx::Context&, httpd::Req&, httpd::Resp& s) {
      // A thread id has no direct conversion to a number, so its hash is sent; two requests on the
      // same thread get equal text.
      return s.Text(std::to_string(std::hash<std::thread::id>()(std::this_thread::get_id())));
    });
    // Same handler as /where, so the two answers differ only by the effect of the heavy mark.
    r->GET("/where-heavy", where);
    r->MarkHeavy("/where-heavy");
    r->GET("/big", [](const ctx::Context&, httpd::Req& q, httpd::Resp& s) {
      // For n=3 the answer is "bbb". n must not be negative, since the cast would turn it into a
      // huge size.
      return s.Text(std::string(static_cast<size_t>(q.FormInt("n")), 'b'));
    });
    r->POST("/articles/import", [](const ctx::Context&, httpd::Req& q, httpd::Resp& s) {
      return s.Text("import " + std::to_string(q.Body().size()));
    });
    r->GET("/oom", [](const ctx::Context&, httpd::Req&, httpd::Resp&) -> errs::Error { errs::Panic("oom-trigger"); });
    return r;
  }
};

}  // namespace httpd::testing
