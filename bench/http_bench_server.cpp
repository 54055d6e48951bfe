// A server with the full middleware chain and one trivial API route, for load
// benchmarks without a database: POST or GET /api/ping answers a small JSON.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

#include "daemons/httpd/server.hpp"

namespace {

struct Pong {
  std::string Status = "ok";
  int64_t Id = 0;
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v(fields::Info{"Status", "Status", ""}, self.Status);
    v(fields::Info{"Id", "Id", ""}, self.Id);
  }
};

class pingAPI final : public httpd::RoutesProvider {
 public:
  std::unique_ptr<httpd::Route> Routes() override {
    auto r = httpd::NewRoute();
    // Echoes the form value "id", so a request passes through parsing, the handler and JSON output
    // without touching a database.
    httpd::Handler ping = [](const ctx::Context&, httpd::Req& q, httpd::Resp& s) {
      Pong p;
      p.Id = q.FormInt("id");
      return s.JSON(p);
    };
    r->ALL("/ping", ping);
    return r;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: http_bench_server <listen address> [workers]\n";
    return 2;
  }
  config::Config cfg;
  cfg.Httpd.Listen = argv[1];
  // atoi gives 0 for text that is not a number, and that value then goes into the configuration as
  // it is.
  if (argc > 2) cfg.Httpd.Workers = std::atoi(argv[2]);
  cfg.Logs.File.Enabled = false;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Must come before the server is created: threads inherit the mask, and a thread that left these
  // signals unblocked could be ended by one before sigwait takes it.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto logs = logs::Logs::New(config::newLoggersConfig(cfg));
  auto srv = httpd::newServer(cfg, logs, std::make_shared<pingAPI>());
  if (auto err = srv->StartAndWait()) {
    std::cerr << err.Message() << "\n";
    return 1;
  }
  // Printed only after a successful start and flushed by endl, so a script reading a pipe can wait
  // for this line.
  std::cout << "listening on " << cfg.Httpd.Listen << std::endl;
  int sig = 0;
  sigwait(&set, &sig);
  (void)srv->StopAndWait();
  return 0;
}
