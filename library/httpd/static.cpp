// The static file handler: a cleaned path below a root directory, redirects
// to the canonical form, index pages, and listings of directories without one.
#include "library/httpd/static.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <vector>

#include "library/httpd/req.hpp"
#include "library/httpd/resp.hpp"
#include "library/httpd/static_internal.hpp"

namespace httpd {

using SysTime = std::chrono::system_clock::time_point;
using detail::checkIfModifiedSince;
using detail::cond;
using detail::dirList;
using detail::setLastModified;
using detail::writeNotModified;

// Builds the result as a stack of segments: a name is pushed, ".." pops one, and empty or "."
// segments are dropped. For "a/../../b", "a" is pushed and popped, the second ".." finds nothing
// to pop and is kept, and "b" follows, giving "../b". A trailing slash is lost, so callers that
// care about it must look at the original path.
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t dotdots = 0;  // leading ".." kept in a relative path
  while (!p.empty()) {
    auto slash = p.find('/');
    std::string_view seg = p.substr(0, slash);
    p = slash == std::string_view::npos ? std::string_view{} : p.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // Only names above the kept ".." segments may be popped; without the count, "../.." would
      // cancel itself out. In a rooted path nothing is kept, so a ".." at the top simply
      // disappears.
      if (parts.size() > dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
        dotdots++;
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); i++) {
    if (i) out.push_back('/');
    out.append(parts[i]);
  }
  if (out.empty()) return ".";
  return out;
}

namespace {

// Trailing slashes are ignored, so "/css/site.css/" gives "site.css"; an empty path gives "." and
// a path of slashes alone gives "/".
std::string baseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  auto slash = p.rfind('/');
  if (slash != std::string_view::npos) p.remove_prefix(slash + 1);
  return std::string(p);
}

// The target is relative and sent as it stands, so the client resolves it against the URL it asked
// for, including the prefix the handler is mounted under. The query is carried over: "docs/" with
// "x=1" becomes "docs/?x=1".
void localRedirect(ResponseWriter& w, const Req& r, std::string target) {
  if (auto q = r.RawQuery(); !q.empty()) target += "?" + std::string(q);
  w.Header().Set("Location", target);
  w.WriteHeader(301);
}

void fileError(ResponseWriter& w, int err) {
  // ENOTDIR arises when a path goes on below a regular file, such as "/data.bin/x"; to the client
  // that is just a missing page.
  if (err == ENOENT || err == ENOTDIR) {
    PlainError(w, "404 page not found", 404);
  } else if (err == EACCES || err == EPERM) {
    PlainError(w, "403 Forbidden", 403);
  } else {
    PlainError(w, "500 Internal Server Error", 500);
  }
}

struct fileInfo {
  bool dir = false;
  SysTime modtime;
};

// Opens and stats the file; errno-style failure code, 0 on success.
int statFile(const std::string& path, fileInfo& info) {
  // c_str() ends at the first NUL for open(), so without this check a name with an embedded NUL
  // would open a different, shorter path.
  if (path.find('\0') != std::string::npos) return ENOENT;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat st {};
  int rc = ::fstat(fd, &st);
  int err = rc == 0 ? 0 : errno;
  ::close(fd);
  if (err) return err;
  info.dir = S_ISDIR(st.st_mode);
  info.modtime = SysTime(std::chrono::duration_cast<SysTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return 0;
}

void serveFile(ResponseWriter& w, const Req& r, const std::string& root, const std::string& name) {
  constexpr std::string_view indexPage = "/index.html";
  // url keeps the trailing slash that name lost in cleaning, so the redirects are decided on url
  // and the file is opened by name.
  const std::string& url = r.Path();
  if (url.ends_with(indexPage)) {
    localRedirect(w, r, "./");
    return;
  }
  std::string full = root + name;
  fileInfo info;
  if (int err = statFile(full, info)) {
    fileError(w, err);
    return;
  }
  if (info.dir) {
    if (url.empty() || url.back() != '/') {
      localRedirect(w, r, baseName(url) + "/");
      return;
    }
  } else if (!url.empty() && url.back() == '/') {
    // The client takes "site.css/" for a directory, so the target must first step up: from
    // "/css/site.css/", "../site.css" leads to "/css/site.css".
    localRedirect(w, r, "../" + baseName(url));
    return;
  }
  if (info.dir) {
    std::string index = full;
    while (!index.empty() && index.back() == '/') index.pop_back();
    index += indexPage;
    fileInfo indexInfo;
    // When there is no index page, full and info still describe the directory, and the next block
    // lists it.
    if (statFile(index, indexInfo) == 0) {
      full = index;
      info = indexInfo;
    }
  }
  if (info.dir) {
    // A listing does not pass through ServeContent, so its date check and Last-Modified header are
    // handled here.
    if (checkIfModifiedSince(r, info.modtime) == cond::no) {
      writeNotModified(w);
      return;
    }
    setLastModified(w, info.modtime);
    dirList(w, full);
    return;
  }
  std::ifstream in(full, std::ios::binary);
  if (!in) {
    fileError(w, errno ? errno : EIO);
    return;
  }
  ServeContent(w, r, baseName(full), info.modtime, in);
}

}  // namespace

Handler NewStaticHandler(std::string root) {
  if (root.empty()) root = ".";
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // The name always starts with "/", so an empty root stands for the file system root and avoids
  // "//" in the joined path. An empty argument was already turned into "." above and cannot be
  // mistaken for it.
  if (root == "/") root.clear();
  return [root = std::move(root)](const ctx::Context&, Req& req, Resp& resp) -> errs::Error {
    std::string upath = req.Param("path");
    if (!upath.starts_with("/")) upath = "/" + upath;
    // From here on the request's path is the part below the mount point, which is what serveFile
    // compares and takes base names from.
    req.SetPath(upath);
    // Cleaning the rooted path resolves every ".." at "/", so the name stays below root.
    serveFile(resp, req, root, CleanPath(upath));
    return {};
  };
}

}  // namespace httpd
