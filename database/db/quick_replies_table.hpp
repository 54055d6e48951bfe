#pragma once
// All statements on quick replies. Every operation runs in the caller's open
// transaction and never begins or ends one itself; deleted rows are never read.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "ctx/context.hpp"
#include "library/errs/errs.hpp"
#include "schema/quick_reply.hpp"

namespace db {

class Tx;

class QuickRepliesTable {
 public:
  virtual ~QuickRepliesTable() = default;

  virtual errs::Error Delete(const ctx::Context& c, Tx& tx, int64_t id) = 0;
  // Live replies of the article, oldest first; none: absent.
  virtual errs::Result<std::optional<std::vector<schema::QuickReply>>> GetByArticleId(const ctx::Context& c, Tx& tx,
                                                                                      int64_t articleId) = 0;
  virtual errs::Result<std::optional<schema::QuickReply>> GetById(const ctx::Context& c, Tx& tx, int64_t id) = 0;
  // The live reply of the article with the highest id.
  virtual errs::Result<std::optional<schema::QuickReply>> GetByLastInsertId(const ctx::Context& c, Tx& tx,
                                                                            int64_t articleId) = 0;
  // Stores a new reply under an id above every id in the table (input.Id is
  // ignored) and returns that id.
  virtual errs::Result<int64_t> Insert(const ctx::Context& c, Tx& tx, const schema::QuickReplyInput& input) = 0;
  virtual errs::Result<int64_t> NextId(const ctx::Context& c, Tx& tx) = 0;
  // Writes article, text and creator as given (absent ones as NULL) into the
  // live reply id; a deleted or missing reply is left alone without an error.
  virtual errs::Error Update(const ctx::Context& c, Tx& tx, const schema::QuickReplyInput& input, int64_t id) = 0;
};

using QuickRepliesTablePtr = std::shared_ptr<QuickRepliesTable>;

}  // namespace db
