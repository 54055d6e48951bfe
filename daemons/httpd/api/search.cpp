// The article search call.
#include "daemons/httpd/api/api.hpp"
#include "schema/response.hpp"
#include "schema/search.hpp"

namespace api {

errs::Error API::searchArticles(const ctx::Context& parent, httpd::Req& req, httpd::Resp& resp) {
  ctx::Context c = ctx::New(parent);
  schema::ArticleSearchQuery query;
  if (auto err = req.DecodeJSON(query)) return err;
  // Routed always, so the API's shape does not depend on how it was built.
  if (!search_) return errs::New("search is not available");
  auto [result, err] = search_->SearchArticles(c, std::move(query));
  if (err) return err;
  return resp.JSON(schema::NewOKResponse(result));
}

}  // namespace api
