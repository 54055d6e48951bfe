/*
 * Turns POST calls on articles and quick replies into service calls, and their results into JSON
 * envelopes. Routes builds the tree and puts errorMiddleware over the whole of it. A handler
 * derives a context with a fresh ID, decodes the body, calls its service and returns the first
 * error it meets instead of answering. That error travels back up to the middleware, which answers
 * domain errors itself and passes the others on. Handlers that write take their context from
 * writeCall, which sends their reads to the primary.
 */
#include "daemons/httpd/api/api.hpp"

#include "database/db/db.hpp"
#include "schema/error.hpp"
#include "schema/mapping.hpp"
#include "schema/response.hpp"

namespace api {

namespace {

// The context of a call that writes: every read it makes, the checks before
// its write transaction included, runs on the primary. A standby may not
// have the row the caller wrote a moment ago.
ctx::Context writeCall(const ctx::Context& parent) {
  // The mark lives only in the returned context, since parent is immutable. A handler must
  // therefore hand c, not parent, to every service call it makes.
  return ctx::New(parent).WithValue(std::string(db::kReadPrimaryKey), "1");
}

// Request bodies that wrap their payload in one key.
struct updateArticleRequest {
  // Stays unset when decoding fills nothing in, which lets updateArticle refuse the body instead
  // of updating from a default article.
  std::optional<schema::Article> updatedArticle;
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v(fields::Named("updatedArticle", ""), self.updatedArticle);
  }
};

struct articleIdRequest {
  // Starts at 0. The handlers pass on whatever decoding leaves here, without a range check of
  // their own.
  int64_t articleId = 0;
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v(fields::Named("articleId", ""), self.articleId);
  }
};

struct importRequest {
  // A row may be empty; importArticles hands such rows to Import as they are.
  std::vector<std::optional<schema::ArticleImportRow>> articles;
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v(fields::Named("articles", ""), self.articles);
  }
};

struct updateQuickReplyRequest {
  std::optional<schema::QuickReply> updatedQuickReply;
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v(fields::Named("updatedQuickReply", ""), self.updatedQuickReply);
  }
};

struct quickReplyIdRequest {
  int64_t quickReplyId = 0;
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v(fields::Named("quickReplyId", ""), self.quickReplyId);
  }
};

// {"OK":true,"Data":{"<key>":<value>}}, as NewOKResponse(Keyed) writes it,
// encoded once into the answer's buffer instead of through a copy.
template <class T>
struct okKeyed {
  // Both members only refer to data held elsewhere, so the key's text and the value must stay
  // alive until the answer is encoded.
  std::string_view key;
  const T& value;
};
template <class T>
void JsonEncode(json::Writer& w, const okKeyed<T>& a) {
  // The envelope is spelt out by hand and must stay in step with NewOKResponse, or calls would
  // differ in shape. With the key "Article" it gives {"OK":true,"Data":{"Article":...}}.
  w.Raw("{\"OK\":true,\"Data\":{");
  w.String(a.key);
  w.Raw(":");
  json::Encode(w, a.value);
  w.Raw("}}");
}

// The tree answer: the same envelope around the forest's own JSON.
struct treeAnswer {
  // Not owned, and dereferenced without a null check when encoded; getArticlesTree points it at
  // its local forest.
  const articles::Forest* forest;
};
void JsonEncode(json::Writer& w, const treeAnswer& a) {
  w.Raw("{\"OK\":true,\"Data\":{\"ArticlesTree\":");
  // The forest writes straight to the writer's output, so the Raw calls around it must supply the
  // colon before it and both closing braces after it.
  a.forest->WriteJSON(w.out());
  w.Raw("}}");
}

}  // namespace

// The API keeps a reference to the log found here, so that log has to live as long as the API
// does. search may be null: the search route still exists then, and answers with an error.
std::shared_ptr<API> newAPI(const std::shared_ptr<logs::Logs>& logs, articles::ArticlesPtr articles,
                            quick_replies::QuickRepliesPtr replies, search::SearchPtr search) {
  return std::make_shared<API>(logs->Get("httpd"), std::move(articles), std::move(replies), std::move(search));
}

// The handlers are bound to this object, so it must stay alive while a tree built here is in use.
std::unique_ptr<httpd::Route> API::Routes() {
  auto r = httpd::NewRoute();
  // Mounted at the root so that it wraps both subtrees; handlers below can simply return an error.
  r->Middleware("/", httpd::Bind(this, &API::errorMiddleware));
  r->Add("/articles", articlesRoutes());
  r->Add("/quick-replies", quickReplies());
  return r;
}

// Paths are relative to the place Routes gives this tree, so "/import" becomes "/articles/import".
// The loop at the end marks routes by path, so its strings must match those given to POST.
std::unique_ptr<httpd::Route> API::articlesRoutes() {
  auto r = httpd::NewRoute();
  r->POST("/article", httpd::Bind(this, &API::createArticle));
  r->POST("/update_article", httpd::Bind(this, &API::updateArticle));
  // Spelt as the peers call it.
  r->POST("/delete_atricles", httpd::Bind(this, &API::deleteArticles));
  r->POST("/articles_by_project_ids", httpd::Bind(this, &API::getArticles));
  r->POST("/article_by_id", httpd::Bind(this, &API::getArticleById));
  r->POST("/get_articles_tree", httpd::Bind(this, &API::getArticlesTree));
  r->POST("/import", httpd::Bind(this, &API::importArticles));
  r->POST("/search", httpd::Bind(this, &API::searchArticles));
  // Answers or bodies as large as a project's articles: built on a worker
  // thread, not on the I/O thread the other connections share.
  for (const char* p : {"/articles_by_project_ids", "/get_articles_tree", "/import"}) r->MarkHeavy(p);
  return r;
}

std::unique_ptr<httpd::Route> API::quickReplies() {
  auto r = httpd::NewRoute();
  r->POST("/create", httpd::Bind(this, &API::createQuickReply));
  r->POST("/update", httpd::Bind(this, &API::updateQuickReply));
  r->POST("/list_by_article_id", httpd::Bind(this, &API::getQuickRepliesByArticleId));
  r->POST("/delete", httpd::Bind(this, &API::deleteQuickReply));
  return r;
}

// Runs the handler first, then sorts what came back. Without an error the handler's answer stands;
// an error with no domain form is returned unchanged; a domain error is logged, answered here and
// goes no further.
errs::Error API::errorMiddleware(const ctx::Context& c, httpd::Req& req, httpd::Resp& resp,
                                 const httpd::Handler& next) {
  errs::Error err = next(c, req, resp);
  if (!err) return {};
  errs::Error domain = schema::NewErrorFromErr(err);
  if (!domain) return err;
  log_.Errorf(c, "%v", domain);
  // Front ends expect 500 with the envelope, whatever the code says.
  (void)resp.JSONError(schema::NewErrorResponse(domain));
  // The answer is already written, so the error ends here. Returning it would send the same
  // request on to the server's own error answer.
  return {};
}

// ---- articles ----

errs::Error API::createArticle(const ctx::Context& parent, httpd::Req& req, httpd::Resp& resp) {
  ctx::Context c = writeCall(parent);
  std::optional<schema::ArticleInput> input;
  if (auto err = req.DecodeJSON(input)) return err;
  // A body can decode without error and still leave input unset, and *input below needs a value.
  if (!input) return schema::NewInvalidError("no article");
  auto [article, err] = articles_->Create(c, *input);
  if (err) return err;
  return resp.JSON(schema::NewOKResponse(schema::Keyed<schema::Article>{"Article", article}));
}

errs::Error API::updateArticle(const ctx::Context& parent, httpd::Req& req, httpd::Resp& resp) {
  ctx::Context c = writeCall(parent);
  updateArticleRequest body;
  if (auto err = req.DecodeJSON(body)) return err;
  if (!body.updatedArticle) return schema::NewInvalidError("no updatedArticle");
  const schema::Article& a = *body.updatedArticle;
  // Only the error matters: an article that cannot be read stops the call before Update. The read
  // uses c and so runs on the primary, where an article created a moment ago is already visible.
  if (auto [_, err] = articles_->GetArticleById(c, a.Id); err) return err;
  // Update gets no separate ID, unlike the quick reply one; the input built from a is all it is
  // told.
  if (auto err = articles_->Update(c, schema::ArticleInputFrom(a))) return err;
  // The answer echoes the request; it is not read back.
  return resp.JSON(schema::NewResponse(a));
}

errs::Error API::deleteArticles(const ctx::Context& parent, httpd::Req& req, httpd::Resp& resp) {
  ctx::Context c = writeCall(parent);
  // The body is a bare array such as [3,7], not an object with a key. Elements may be empty and
  // reach Delete that way.
  std::vector<std::optional<int64_t>> ids;
  if (auto err = req.DecodeJSON(ids)) return err;
  if (auto err = articles_->Delete(c, ids)) return err;
  return resp.JSON(schema::NewEmptyResponse());
}

errs::Error API::getArticles(const ctx::Context& parent, httpd::Req& req, httpd::Resp& resp) {
  // Not writeCall: this read is not tied to the primary, so it may miss a very recent write.
  ctx::Context c = ctx::New(parent);
  schema::ArticleTreeQuery query;
  if (auto err = req.DecodeJSON(query)) return err;
  auto [list, err] = articles_->GetArticles(c, query);
  if (err) return err;
  return resp.JSON(schema::NewOKResponse(schema::Keyed<std::vector<schema::Article>>{"Articles", list}));
}

errs::Error API::getArticleById(const ctx::Context& parent, httpd::Req& req, httpd::Resp& resp) {
  ctx::Context c = ctx::New(parent);
  articleIdRequest body;
  if (auto err = req.DecodeJSON(body)) return err;
  auto [article, err] = articles_->GetArticleById(c, body.articleId);
  if (err) return err;
  // okKeyed refers to the local article instead of copying it as Keyed would.
  return resp.JSON(okKeyed<schema::Article>{"Article", article});
}

errs::Error API::getArticlesTree(const ctx::Context& parent, httpd::Req& req, httpd::Resp& resp) {
  ctx::Context c = ctx::New(parent);
  schema::ArticleTreeQuery query;
  if (auto err = req.DecodeJSON(query)) return err;
  auto [forest, err] = articles_->GetArticlesForest(c, query);
  if (err) return err;
  // The envelope around the forest, written into the answer's buffer directly.
  return resp.JSON(treeAnswer{&forest});
}

errs::Error API::importArticles(const ctx::Context& parent, httpd::Req& req, httpd::Resp& resp) {
  ctx::Context c = writeCall(parent);
  importRequest body;
  if (auto err = req.DecodeJSON(body)) return err;
  // All rows go to the service in one call, and the count is answered only when that call
  // succeeds.
  auto [count, err] = articles_->Import(c, body.articles);
  if (err) return err;
  return resp.JSON(schema::NewOKResponse(schema::Keyed<int64_t>{"ImportedCount", count}));
}

// ---- quick replies ----

errs::Error API::createQuickReply(const ctx::Context& parent, httpd::Req& req, httpd::Resp& resp) {
  ctx::Context c = writeCall(parent);
  std::optional<schema::QuickReplyInput> input;
  if (auto err = req.DecodeJSON(input)) return err;
  if (!input) return schema::NewInvalidError("no quick reply");
  auto [reply, err] = replies_->Create(c, *input);
  if (err) return err;
  return resp.JSON(schema::NewOKResponse(schema::Keyed<schema::QuickReply>{"QuickReply", reply}));
}

errs::Error API::updateQuickReply(const ctx::Context& parent, httpd::Req& req, httpd::Resp& resp) {
  ctx::Context c = writeCall(parent);
  updateQuickReplyRequest body;
  if (auto err = req.DecodeJSON(body)) return err;
  if (!body.updatedQuickReply) return schema::NewInvalidError("no updatedQuickReply");
  const schema::QuickReply& r = *body.updatedQuickReply;
  // The same check as in updateArticle: the reply must be readable on the primary before it is
  // updated.
  if (auto [_, err] = replies_->GetQuickReplyById(c, r.Id); err) return err;
  schema::QuickReplyInput input = schema::QuickReplyInputFrom(r);
  // The ID travels beside the input, and is the same one that was just looked up.
  if (auto err = replies_->Update(c, input, r.Id)) return err;
  return resp.JSON(schema::NewResponse(r));
}

errs::Error API::getQuickRepliesByArticleId(const ctx::Context& parent, httpd::Req& req, httpd::Resp& resp) {
  ctx::Context c = ctx::New(parent);
  articleIdRequest body;
  if (auto err = req.DecodeJSON(body)) return err;
  auto [list, err] = replies_->GetQuickRepliesByArticleId(c, body.articleId);
  if (err) return err;
  using List = std::optional<std::vector<schema::QuickReply>>;
  // The list is optional, so its type keeps having no list apart from having an empty one.
  return resp.JSON(schema::NewOKResponse(schema::Keyed<List>{"QuickReplies", list}));
}

errs::Error API::deleteQuickReply(const ctx::Context& parent, httpd::Req& req, httpd::Resp& resp) {
  ctx::Context c = writeCall(parent);
  quickReplyIdRequest body;
  if (auto err = req.DecodeJSON(body)) return err;
  // No lookup comes first, unlike in the update; what happens for an unknown ID is left to Delete.
  if (auto err = replies_->Delete(c, body.quickReplyId)) return err;
  return resp.JSON(schema::NewEmptyResponse());
}

}  // namespace api
