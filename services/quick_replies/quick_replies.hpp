#pragma once
// The quick replies service: reads in read transactions, writes through the
// database's retried write transactions.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "ctx/context.hpp"
#include "database/db/db.hpp"
#include "library/errs/errs.hpp"
#include "library/logs/logs.hpp"
#include "schema/quick_reply.hpp"

namespace quick_replies {

class QuickReplies {
 public:
  virtual ~QuickReplies() = default;

  // Stores a reply for input.ArticleId (required; input.Id is ignored) and
  // returns the stored row.
  virtual errs::Result<schema::QuickReply> Create(const ctx::Context& c, const schema::QuickReplyInput& input) = 0;
  virtual errs::Error Delete(const ctx::Context& c, int64_t id) = 0;
  // Live replies, oldest first; none: absent.
  virtual errs::Result<std::optional<std::vector<schema::QuickReply>>> GetQuickRepliesByArticleId(
      const ctx::Context& c, int64_t articleId) = 0;
  // A missing or deleted reply is an error that is not a domain error.
  virtual errs::Result<schema::QuickReply> GetQuickReplyById(const ctx::Context& c, int64_t id) = 0;
  virtual errs::Error Update(const ctx::Context& c, const schema::QuickReplyInput& input, int64_t id) = 0;
};

using QuickRepliesPtr = std::shared_ptr<QuickReplies>;

class quickReplies final : public QuickReplies {
 public:
  quickReplies(logs::Log& log, db::DBPtr db) : log_(log), db_(std::move(db)) {}

  errs::Result<schema::QuickReply> Create(const ctx::Context& c, const schema::QuickReplyInput& input) override;
  errs::Error Delete(const ctx::Context& c, int64_t id) override;
  errs::Result<std::optional<std::vector<schema::QuickReply>>> GetQuickRepliesByArticleId(
      const ctx::Context& c, int64_t articleId) override;
  errs::Result<schema::QuickReply> GetQuickReplyById(const ctx::Context& c, int64_t id) override;
  errs::Error Update(const ctx::Context& c, const schema::QuickReplyInput& input, int64_t id) override;

 private:
  logs::Log& log_;
  db::DBPtr db_;
};

QuickRepliesPtr newQuickReplies(const std::shared_ptr<logs::Logs>& logs, db::DBPtr db);

}  // namespace quick_replies
