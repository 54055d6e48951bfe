/*
 * Declares the PostgreSQL implementation of the db::QuickRepliesTable interface and the row that
 * its insert binds. The class has no data members: each call brings its own context and
 * transaction, so one object can be shared.
 */
#pragma once
// The PostgreSQL statements on quick replies.
#include "database/db/db.hpp"
#include "schema/quick_reply.hpp"

namespace postgres {

// What the insert binds.
struct quickReplyTemp {
  int64_t Id = 0;
  // Stays empty when the reply has no article, which the insert stores as NULL; the same holds for
  // CreatorId.
  std::optional<int64_t> ArticleId;
  std::string Text;
  std::optional<int64_t> CreatorId;

  // Visits each member with its column name. Those names must equal the :names in the insert
  // statement, since binding goes by them.
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v(fields::Info{"Id", "", "id"}, self.Id);
    v(fields::Info{"ArticleId", "", "article_id"}, self.ArticleId);
    v(fields::Info{"Text", "", "text"}, self.Text);
    v(fields::Info{"CreatorId", "", "creator_id"}, self.CreatorId);
  }
};

class quickRepliesTable final : public db::QuickRepliesTable {
 public:
  errs::Error Delete(const ctx::Context& c, db::Tx& tx, int64_t id) override;
  errs::Result<std::optional<std::vector<schema::QuickReply>>> GetByArticleId(const ctx::Context& c, db::Tx& tx,
                                                                              int64_t articleId) override;
  errs::Result<std::optional<schema::QuickReply>> GetById(const ctx::Context& c, db::Tx& tx, int64_t id) override;
  // Despite the name, it takes an article's id and returns that article's reply with the highest
  // id that is not deleted.
  errs::Result<std::optional<schema::QuickReply>> GetByLastInsertId(const ctx::Context& c, db::Tx& tx,
                                                                    int64_t articleId) override;
  errs::Result<int64_t> Insert(const ctx::Context& c, db::Tx& tx, const schema::QuickReplyInput& input) override;
  errs::Result<int64_t> NextId(const ctx::Context& c, db::Tx& tx) override;
  errs::Error Update(const ctx::Context& c, db::Tx& tx, const schema::QuickReplyInput& input, int64_t id) override;
};

}  // namespace postgres
