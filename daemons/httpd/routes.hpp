#pragma once
// What the server needs of the API: a fresh route subtree for each router,
// mounted at "/api".
#include <memory>

#include "library/httpd/route.hpp"
#include "library/httpd/router.hpp"

namespace httpd {

class RoutesProvider {
 public:
  virtual ~RoutesProvider() = default;
  virtual std::unique_ptr<httpd::Route> Routes() = 0;
};

using RoutesProviderPtr = std::shared_ptr<RoutesProvider>;

// Routes outside "/api" that the operations side adds to every router the
// server builds (health, readiness, metrics, the API description). token is
// the bearer-token check, empty when no tokens are configured.
class RootRoutes {
 public:
  virtual ~RootRoutes() = default;
  virtual void Mount(httpd::Router& r, const httpd::Middleware& token) = 0;
};

}  // namespace httpd
