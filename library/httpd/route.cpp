/*
 * Builds a tree of path segments at set-up and matches request paths against it. The set-up calls
 * reach their node through makePath, which creates the missing ones, and they panic on misuse. At
 * request time walk goes down the tree and reports each node to a visitor, from which Resolve
 * collects nodes and Match collects middleware. Both results hold pointers into the tree, so the
 * tree must outlive them and stay unchanged while they are in use.
 */
#include "library/httpd/route.hpp"

#include <limits>

#include "library/httpd/static.hpp"
#include "library/strs/strs.hpp"

namespace httpd {

const errs::Error ErrRouteNotFound = errs::New("router: Route not found");
const errs::Error ErrMethodNotAllowed = errs::New("router: Method not allowed");

// The view points into the stored value, so it is good only until that parameter is replaced or
// the Params object is gone.
std::string_view Params::Get(std::string_view name) const {
  auto it = find(name);
  return it == end() ? std::string_view{} : std::string_view(it->second);
}

int32_t Params::Int32(std::string_view name) const { return ParseInt32(Get(name)); }
int64_t Params::Int64(std::string_view name) const { return ParseInt64(Get(name)); }

namespace {

// Parses s within [lo, hi]; out of range gives the nearest limit, anything
// that is not an optionally signed run of digits gives 0.
int64_t parseClamped(std::string_view s, int64_t lo, int64_t hi) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i == s.size()) return 0;
  // The limit is the largest magnitude allowed for the sign. Adding 1 before negating avoids
  // overflow, since the lowest value has no positive counterpart: for 32 bits, -(-2147483648 + 1)
  // + 1 gives 2147483648.
  uint64_t limit = neg ? static_cast<uint64_t>(-(lo + 1)) + 1 : static_cast<uint64_t>(hi);
  uint64_t v = 0;
  bool over = false;
  for (; i < s.size(); i++) {
    char c = s[i];
    if (c < '0' || c > '9') return 0;
    // Once over is set the digits no longer matter, but the loop still checks the remaining
    // characters: as an Int32, "99999999999x" gives 0 and not the limit.
    if (!over) {
      v = v * 10 + static_cast<uint64_t>(c - '0');
      if (v > limit) over = true;
    }
  }
  if (over) return neg ? lo : hi;
  // Negates while still unsigned, because v may be 9223372036854775808, which int64_t cannot hold
  // as a positive number.
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

int64_t ParseInt64(std::string_view s) {
  return parseClamped(s, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
}

int32_t ParseInt32(std::string_view s) {
  return static_cast<int32_t>(
      parseClamped(s, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

// ":id" gives {":", "id"}, "*" gives {"*", "path"} and "users" gives {"users", ""}. The star
// counts only as a whole segment, so "a*" is a literal.
std::pair<std::string, std::string> parseNameParam(std::string_view segment) {
  if (!segment.empty() && segment.front() == ':') return {":", std::string(segment.substr(1))};
  if (segment == "*") return {"*", "path"};
  return {std::string(segment), ""};
}

std::unique_ptr<Route> NewRoute() { return std::make_unique<Route>(); }

Route& Route::makePath(std::string_view pattern) {
  if (pattern.empty() || pattern == "/") return *this;
  if (pattern.front() != '/') errs::Panic("router: Pattern must start with a slash");
  // "/a/" and "/a" therefore name the same node at set-up. Request paths are not trimmed like this
  // in walk.
  if (pattern.back() == '/') pattern.remove_suffix(1);
  pattern.remove_prefix(1);
  Route* node = this;
  while (true) {
    auto slash = pattern.find('/');
    std::string_view segment = pattern.substr(0, slash);
    auto [key, name] = parseNameParam(segment);
    auto it = node->Children.find(key);
    if (it == node->Children.end()) {
      it = node->Children.emplace(key, std::make_unique<Route>(key, name)).first;
    }
    Route* child = it->second.get();
    // A node has a single ":" child, shared by the patterns that pass through it, so "/:id"
    // followed by "/:key/x" fails here. Literal and "*" segments cannot clash, as their key fixes
    // the name.
    if (child->Param != name) {
      errs::Panic(strs::Format("router: Positional params must have the same name, previous=%v, current=%v",
                               child->Param, name));
    }
    node = child;
    if (slash == std::string_view::npos) break;
    pattern.remove_prefix(slash + 1);
  }
  return *node;
}

void Route::Handler(std::string_view method, std::string_view pattern, httpd::Handler h) {
  if (!h) errs::Panic("router: Nil handler");
  Route& node = makePath(pattern);
  std::string m = upper(method);
  // An empty method stands for all methods and needs a node without handlers; a named method needs
  // neither itself nor the empty one to be present. The clash is thus found in either order of
  // registration.
  bool free = m.empty() ? node.Handlers.empty() : !node.Handlers.contains(m) && !node.Handlers.contains("");
  if (!free) errs::Panic("router: Duplicate handler");
  node.Handlers.emplace(std::move(m), std::move(h));
}

void Route::Middleware(std::string_view pattern, httpd::Middleware m) {
  if (!m) errs::Panic("router: Nil middleware");
  makePath(pattern).Middle.push_back(std::move(m));
}

void Route::Add(std::string_view pattern, std::unique_ptr<Route> child) {
  if (pattern.empty() || pattern == "/") {
    errs::Panic("router: Cannot add a child with a root pattern, the pattern must contain a segment, i.e. /child");
  }
  // A Name marks a child that is already attached, since Add sets it below; a route fresh from
  // NewRoute has none.
  if (!child || !child->Name.empty()) errs::Panic("router: The child has already been added to another route");
  auto slash = pattern.rfind('/');
  if (slash == std::string_view::npos) errs::Panic("router: Pattern must start with a slash");
  auto [key, name] = parseNameParam(pattern.substr(slash + 1));
  // "/items/:id" puts the child under "/items", which is created if missing. For "/api" the parent
  // pattern is empty, and makePath returns this route itself.
  Route& parent = makePath(pattern.substr(0, slash));
  if (parent.Children.contains(key)) errs::Panic("router: Duplicate child");
  // Copies key and name into the child before key is moved into the map.
  child->Name = key;
  child->Param = name;
  parent.Children.emplace(std::move(key), std::move(child));
}

void Route::MarkInstant(std::string_view pattern) { makePath(pattern).Instant = true; }
void Route::MarkHeavy(std::string_view pattern) { makePath(pattern).Heavy = true; }

void Route::Static(std::string_view pattern, std::string dir) {
  if (pattern.size() < 2 || !pattern.ends_with("/*")) errs::Panic("router: Static path must end with /*");
  // Registered for GET only. The part of the path matched by the star reaches the handler as the
  // parameter "path".
  GET(pattern, NewStaticHandler(std::move(dir)));
}

template <class Visit>
errs::Error Route::walk(std::string_view path, Params& params, Visit&& visit) const {
  visit(this);
  if (path.empty() || path == "/") return {};
  // A path without a leading slash reads as if it had one.
  if (path.front() == '/') path.remove_prefix(1);
  const Route* node = this;
  while (true) {
    auto slash = path.find('/');
    std::string_view segment = path.substr(0, slash);
    // A literal child wins over ":", and ":" over "*". The choice is final: with "/users/new/edit"
    // and "/users/:id/view" registered, "/users/new/view" goes into "new" and fails there.
    if (auto it = node->Children.find(segment); it != node->Children.end()) {
      node = it->second.get();
    } else if (auto p = node->Children.find(std::string_view(":")); p != node->Children.end()) {
      node = p->second.get();
      params.insert_or_assign(node->Param, std::string(segment));
    } else if (auto w = node->Children.find(std::string_view("*")); w != node->Children.end()) {
      node = w->second.get();
      visit(node);
      // Takes the rest of the path from this segment on, slashes included, and ends the walk:
      // "/files/a/b/" stores "a/b/".
      params.insert_or_assign(node->Param, std::string(path));
      return {};
    } else {
      return ErrRouteNotFound;
    }
    visit(node);
    if (slash == std::string_view::npos) return {};
    // After a trailing slash the remaining path is empty and goes round once more as an empty
    // segment. A literal child does not normally match it, but ":" and "*" take it as an empty
    // value.
    path.remove_prefix(slash + 1);
  }
}

ResolveResult Route::Resolve(std::string_view path) const {
  ResolveResult r;
  r.err = walk(path, r.params, [&](const Route* n) { r.nodes.push_back(n); });
  // The walk may have passed nodes and stored parameters before it failed, so the partial result
  // is dropped.
  if (r.err) {
    r.nodes.clear();
    r.params.clear();
  }
  return r;
}

MatchResult Route::Match(std::string_view method, std::string_view path) const {
  MatchResult r;
  const Route* last = nullptr;
  r.err = walk(path, r.params, [&](const Route* n) {
    // The root is visited before anything can fail, so last is not null once the walk succeeds.
    last = n;
    for (const auto& m : n->Middle) r.middleware.push_back(&m);
  });
  if (r.err) {
    r.middleware.clear();
    r.params.clear();
    return r;
  }
  r.node = last;
  // The method is compared as given; only registration changes it to upper case. The exact method
  // comes first, then the handler for every method. An OPTIONS request with neither keeps its
  // middleware and returns no error, so the caller must allow for a null handler.
  if (auto it = last->Handlers.find(method); it != last->Handlers.end()) {
    r.handler = &it->second;
  } else if (auto all = last->Handlers.find(std::string_view()); all != last->Handlers.end()) {
    r.handler = &all->second;
  } else if (method != "OPTIONS") {
    r.middleware.clear();
    r.params.clear();
    r.err = ErrMethodNotAllowed;
  }
  return r;
}

}  // namespace httpd
