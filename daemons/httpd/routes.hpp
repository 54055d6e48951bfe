#pragma once
// What the server needs of the API: a fresh route subtree for each router,
// mounted at "/api".
#include <memory>

#include "library/httpd/route.hpp"

namespace server {

class RoutesProvider {
 public:
  virtual ~RoutesProvider() = default;
  virtual std::unique_ptr<httpd::Route> Routes() = 0;
};

using RoutesProviderPtr = std::shared_ptr<RoutesProvider>;

}  // namespace server
