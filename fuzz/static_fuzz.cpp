// Static files: the first input line is the path after the route's prefix,
// the following lines are request headers (Range, conditionals). A resolved
// path never leaves its root: the file beside the root is never served.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "library/httpd/router.hpp"
#include "library/httpd/static.hpp"
#include "library/httpd/testing.hpp"

namespace {

namespace fs = std::filesystem;

// None of the files under the root contains this text, so a served file that holds it came from
// outside.
constexpr std::string_view kSecret = "SECRET-BESIDE-THE-ROOT";

struct Site {
  fs::path dir;
  std::unique_ptr<httpd::Router> router = httpd::NewRouter(nullptr);
  Site() {
    // The process id keeps fuzzers running in parallel from sharing a directory and deleting each
    // other's files.
    dir = fs::temp_directory_path() / ("kb-fuzz-static-" + std::to_string(::getpid()));
    fs::create_directories(dir / "root/docs");
    std::ofstream(dir / "root/index.html") << "<html>home</html>";
    std::ofstream(dir / "root/docs/a.txt") << "0123456789abcdefghij";
    // The length is given because the data starts with a NUL byte; without it the string would be
    // empty.
    std::ofstream(dir / "root/data.bin") << std::string("\x00\x01\x02\x03", 4);
    std::ofstream(dir / "secret") << kSecret;
    // Its path begins with the root's own path, so a containment check by plain string prefix,
    // without a separator, would let it through.
    std::ofstream(dir / "root.secret") << kSecret;
    router->Static("/static/*", (dir / "root").string());
  }
};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "FINDING: %s\n", what.c_str());
  std::abort();
}

// Checks the cleaner on the text alone, before any file is touched. The added slash makes an empty
// input "/", and the result must stay rooted with no empty, "." or ".." segment left inside it.
void checkClean(std::string_view p) {
  std::string c = httpd::CleanPath("/" + std::string(p));
  if (c.empty() || c.front() != '/') fail("cleaned path not rooted: " + c);
  if (c.find("//") != std::string::npos || c.find("/./") != std::string::npos || c.find("/../") != std::string::npos ||
      c.ends_with("/..") || (c.size() > 1 && c.ends_with("/."))) {
    fail("cleaned path not clean: " + c);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The pointer is never deleted, so the exit handler can still read dir. A finding ends in abort,
  // which skips that handler and leaves the directory on disk.
  static Site* site = [] {
    auto* s = new Site();
    std::atexit([] { std::error_code ec; fs::remove_all(site->dir, ec); });
    return s;
  }();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string_view path = in.substr(0, nl);
  checkClean(path);

  httpd::Request r = httpd::NewRequest("GET", "/static/x");
  // The input goes straight into the path field, so a "%" or "?" in it gets no URL decoding here.
  r.path = "/static/" + std::string(path);
  std::string_view rest = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  int headers = 0;
  // Lines skipped below count towards the eight as well.
  while (!rest.empty() && headers++ < 8) {
    size_t e = rest.find('\n');
    std::string_view line = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    try {
      // set replaces an earlier field of the same name, so of two Range lines the later one
      // counts.
      r.msg.set(boost::beast::string_view(line.data(), colon), boost::beast::string_view(value.data(), value.size()));
    } catch (const std::exception&) {
      // Beast refuses some header texts; a parser would never pass them on.
    }
  }
  httpd::Recorder w;
  site->router->ServeHTTP(w, r);
  // Checked whatever the status code, so an error answer carrying the text is a finding too.
  if (w.Body.find(kSecret) != std::string::npos) fail("served a file outside the root: " + std::string(path));
  if (w.Code < 100 || w.Code > 599) fail("status out of range");
  return 0;
}
