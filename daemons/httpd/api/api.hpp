#pragma once
// The HTTP API under "/api": thin handlers that decode a JSON body, call a
// service and answer with an envelope. Domain errors are answered here as a
// JSON envelope; every other failure goes on to the server's error answer.
#include <memory>

#include "daemons/httpd/routes.hpp"
#include "library/httpd/req.hpp"
#include "library/httpd/resp.hpp"
#include "library/httpd/route.hpp"
#include "library/logs/logs.hpp"
#include "services/articles/articles.hpp"
#include "services/quick_replies/quick_replies.hpp"
#include "services/search/search.hpp"

namespace api {

class API final : public httpd::RoutesProvider {
 public:
  API(logs::Log& log, articles::ArticlesPtr articles, quick_replies::QuickRepliesPtr replies,
      search::SearchPtr search = nullptr)
      : log_(log), articles_(std::move(articles)), replies_(std::move(replies)), search_(std::move(search)) {}

  // A fresh tree per call: each server loop builds its own router.
  std::unique_ptr<httpd::Route> Routes() override;

 private:
  errs::Error errorMiddleware(const ctx::Context& c, httpd::Req& req, httpd::Resp& resp, const httpd::Handler& next);

  // Articles.
  errs::Error createArticle(const ctx::Context& c, httpd::Req& req, httpd::Resp& resp);
  errs::Error updateArticle(const ctx::Context& c, httpd::Req& req, httpd::Resp& resp);
  errs::Error deleteArticles(const ctx::Context& c, httpd::Req& req, httpd::Resp& resp);
  errs::Error getArticles(const ctx::Context& c, httpd::Req& req, httpd::Resp& resp);
  errs::Error getArticleById(const ctx::Context& c, httpd::Req& req, httpd::Resp& resp);
  errs::Error getArticlesTree(const ctx::Context& c, httpd::Req& req, httpd::Resp& resp);
  errs::Error importArticles(const ctx::Context& c, httpd::Req& req, httpd::Resp& resp);
  // In search.cpp.
  errs::Error searchArticles(const ctx::Context& c, httpd::Req& req, httpd::Resp& resp);

  // Quick replies.
  errs::Error createQuickReply(const ctx::Context& c, httpd::Req& req, httpd::Resp& resp);
  errs::Error updateQuickReply(const ctx::Context& c, httpd::Req& req, httpd::Resp& resp);
  errs::Error getQuickRepliesByArticleId(const ctx::Context& c, httpd::Req& req, httpd::Resp& resp);
  errs::Error deleteQuickReply(const ctx::Context& c, httpd::Req& req, httpd::Resp& resp);

  std::unique_ptr<httpd::Route> articlesRoutes();
  std::unique_ptr<httpd::Route> quickReplies();

  logs::Log& log_;
  articles::ArticlesPtr articles_;
  quick_replies::QuickRepliesPtr replies_;
  search::SearchPtr search_;
};

std::shared_ptr<API> newAPI(const std::shared_ptr<logs::Logs>& logs, articles::ArticlesPtr articles,
                            quick_replies::QuickRepliesPtr replies, search::SearchPtr search = nullptr);

}  // namespace api
