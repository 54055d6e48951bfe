#pragma once
// The route tree: nodes keyed by literal segment, ":" (one parameter child)
// and "*" (one wildcard child), each with its middleware and its handlers
// per method. Built at set-up, then only read, without locks.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ctx/context.hpp"
#include "library/errs/errs.hpp"

namespace httpd {

class Req;
class Resp;

using Handler = std::function<errs::Error(const ctx::Context&, Req&, Resp&)>;
using Middleware = std::function<errs::Error(const ctx::Context&, Req&, Resp&, const Handler& next)>;

// A handler or middleware that calls the member function m of *obj. obj is a
// plain pointer, or a shared pointer that keeps the object alive as long as
// the route holds the function.
template <class P, class C>
Handler Bind(P obj, errs::Error (C::*m)(const ctx::Context&, Req&, Resp&)) {
  return [obj = std::move(obj), m](const ctx::Context& c, Req& q, Resp& s) { return ((*obj).*m)(c, q, s); };
}
template <class P, class C>
Middleware Bind(P obj, errs::Error (C::*m)(const ctx::Context&, Req&, Resp&, const Handler&)) {
  return [obj = std::move(obj), m](const ctx::Context& c, Req& q, Resp& s, const Handler& next) {
    return ((*obj).*m)(c, q, s, next);
  };
}

// Heterogeneous lookup so that a path segment is looked up without a copy.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class V>
using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

// Path parameters by name. Missing or malformed integers read as 0, values
// out of range as the nearest limit.
class Params : public StringMap<std::string> {
 public:
  // The value, or the empty text when absent.
  std::string_view Get(std::string_view name) const;
  int64_t Int(std::string_view name) const { return Int64(name); }
  int32_t Int32(std::string_view name) const;
  int64_t Int64(std::string_view name) const;
};

// Base-10 integer readers that never fail (see Params).
int64_t ParseInt64(std::string_view s);
int32_t ParseInt32(std::string_view s);

extern const errs::Error ErrRouteNotFound;     // "router: Route not found"
extern const errs::Error ErrMethodNotAllowed;  // "router: Method not allowed"

class Route;

struct ResolveResult {
  std::vector<const Route*> nodes;  // root first
  Params params;
  errs::Error err;
};

struct MatchResult {
  std::vector<const Middleware*> middleware;  // root's first
  const Handler* handler = nullptr;           // null for an OPTIONS request without one
  const Route* node = nullptr;                // the node the path reached, also for 405
  Params params;
  errs::Error err;
};

class Route {
 public:
  std::string Name;
  std::string Param;
  std::vector<httpd::Middleware> Middle;
  StringMap<httpd::Handler> Handlers;  // "" holds the handler for every method
  StringMap<std::unique_ptr<Route>> Children;
  // A number the owner may attach at set-up (the metrics route label); 0 when none.
  uint32_t Tag = 0;
  // Its handlers answer at once and wait on nothing (no database): the server
  // may run them apart from handlers that can block.
  bool Instant = false;
  // Its handlers build answers, or read bodies, that grow with the knowledge
  // base: the server runs them on threads of their own, where they do not
  // hold up other connections.
  bool Heavy = false;

  Route() = default;
  Route(std::string name, std::string param) : Name(std::move(name)), Param(std::move(param)) {}
  Route(const Route&) = delete;
  Route& operator=(const Route&) = delete;

  // Set-up; misuse raises a fault whose text starts with "router: ".
  void Handler(std::string_view method, std::string_view pattern, httpd::Handler h);
  void ALL(std::string_view pattern, httpd::Handler h) { Handler("", pattern, std::move(h)); }
  void GET(std::string_view pattern, httpd::Handler h) { Handler("GET", pattern, std::move(h)); }
  void HEAD(std::string_view pattern, httpd::Handler h) { Handler("HEAD", pattern, std::move(h)); }
  void POST(std::string_view pattern, httpd::Handler h) { Handler("POST", pattern, std::move(h)); }
  void PUT(std::string_view pattern, httpd::Handler h) { Handler("PUT", pattern, std::move(h)); }
  void DELETE(std::string_view pattern, httpd::Handler h) { Handler("DELETE", pattern, std::move(h)); }
  void Middleware(std::string_view pattern, httpd::Middleware m);
  void Add(std::string_view pattern, std::unique_ptr<Route> child);
  void Static(std::string_view pattern, std::string dir);
  // Marks the node of pattern Instant.
  void MarkInstant(std::string_view pattern);
  // Marks the node of pattern Heavy.
  void MarkHeavy(std::string_view pattern);

  // Request time, read only.
  ResolveResult Resolve(std::string_view path) const;
  MatchResult Match(std::string_view method, std::string_view path) const;

 private:
  Route& makePath(std::string_view pattern);
  // Walks path; calls visit(node) for every node reached, root first.
  template <class Visit>
  errs::Error walk(std::string_view path, Params& params, Visit&& visit) const;
};

std::unique_ptr<Route> NewRoute();

// The key and parameter name of one pattern segment.
std::pair<std::string, std::string> parseNameParam(std::string_view segment);

}  // namespace httpd
