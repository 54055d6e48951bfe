/*
 * Keeps articles and quick replies in ordered maps and serves them through the table interfaces.
 * StubDB owns the Store and the two table objects hold references to it, so a change made through
 * a table is seen by the next read. Writes run a callback with a StubTx on the stack and put the
 * store back when the callback returns an error. Deletion marks an id in a side map and leaves the
 * row in place, which also keeps its id taken. Nothing here locks, so calls must come one at a
 * time.
 */
#pragma once
// An in-memory database behind the table interfaces, so that the HTTP target
// runs the services and handlers in-process. Each input starts from an empty
// store (Reset) so that a crash reproduces from its input alone.
#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "database/db/db.hpp"

namespace fuzz {

// Reading articleDeleted[id] or replyDeleted[id] for an id without an entry adds one with false,
// so even lookups need a Store that can be changed.
struct Store {
  std::map<int64_t, schema::Article> articles;
  std::map<int64_t, bool> articleDeleted;
  std::map<int64_t, schema::QuickReply> replies;
  std::map<int64_t, bool> replyDeleted;
  // Assigns over the same object instead of making a new one, so the references held by the tables
  // stay valid.
  void Reset() { *this = Store{}; }
};

// Gives one more than the highest id in use: ids 1 and 7 give 8, and an empty table passes 0 and
// gets 1. The limit is tested first because adding 1 to the largest int64_t would overflow, which
// is undefined for signed numbers.
inline errs::Result<int64_t> nextId(int64_t highest) {
  if (highest == std::numeric_limits<int64_t>::max()) return {0, errs::New("stub: no id left")};
  return {highest + 1, {}};
}

class StubArticles final : public db::ArticlesTable {
 public:
  explicit StubArticles(Store& s) : s_(s) {}
  errs::Error Delete(const ctx::Context&, db::Tx&, const std::vector<std::optional<int64_t>>& ids) override {
    for (const auto& id : ids) {
      // Empty entries and unknown ids are skipped without an error, so a flag is set just for rows
      // that exist.
      if (id && s_.articles.count(*id)) s_.articleDeleted[*id] = true;
    }
    return {};
  }
  errs::Result<std::vector<std::shared_ptr<schema::ArticlesTreeNode>>> GetArticlesTree(
      const ctx::Context&, db::Tx&, const schema::ArticleTreeQuery& q) override {
    // Comes out as a flat list in ascending id order; the parent is given by ParentId alone and no
    // node is attached to another.
    std::vector<std::shared_ptr<schema::ArticlesTreeNode>> out;
    for (const auto& [id, a] : s_.articles) {
      if (s_.articleDeleted[id] || !inProjects(q, a.ProjectId)) continue;
      auto n = std::make_shared<schema::ArticlesTreeNode>();
      n->Id = a.Id;
      n->ParentId = a.ParentId;
      n->ProjectId = a.ProjectId;
      n->Title = a.Title;
      n->Status = a.Status;
      out.push_back(std::move(n));
    }
    return {std::move(out), {}};
  }
  // The flat rows view the same nodes; the nodes are kept alive with them.
  errs::Result<db::TreeRows> GetArticlesTreeRows(const ctx::Context& c, db::Tx& tx,
                                                 const schema::ArticleTreeQuery& q) override {
    auto [nodes, err] = GetArticlesTree(c, tx, q);
    db::TreeRows out;
    if (err) return {std::move(out), err};
    // Moving the vector moves the pointers and not the nodes, so rows that refer into a node stay
    // good for as long as keep holds this vector.
    auto kept = std::make_shared<std::vector<std::shared_ptr<schema::ArticlesTreeNode>>>(std::move(nodes));
    for (const auto& n : *kept) {
      db::TreeRow r;
      r.Id = n->Id;
      // HasParent tells a missing parent from a parent with id 0, since ParentId is 0 in both
      // cases.
      r.HasParent = n->ParentId.has_value();
      r.ParentId = n->ParentId.value_or(0);
      r.ProjectId = n->ProjectId;
      r.Title = n->Title;
      r.Status = n->Status;
      out.rows.push_back(r);
    }
    out.keep = std::move(kept);
    return {std::move(out), {}};
  }
  errs::Result<std::optional<schema::Article>> GetById(const ctx::Context&, db::Tx&, int64_t id) override {
    auto it = s_.articles.find(id);
    if (it == s_.articles.end()) return {std::nullopt, {}};
    return {it->second, {}};
  }
  errs::Result<std::vector<schema::Article>> GetByProjectId(const ctx::Context&, db::Tx&,
                                                            const schema::ArticleTreeQuery& q) override {
    std::vector<schema::Article> out;
    for (const auto& [id, a] : s_.articles) {
      if (!s_.articleDeleted[id] && inProjects(q, a.ProjectId)) out.push_back(a);
    }
    return {std::move(out), {}};
  }
  errs::Error Insert(const ctx::Context& c, db::Tx& tx, schema::ArticleInput& in) override {
    // An Id of 0 asks for a fresh one, which is written back into in so that the caller learns it.
    if (in.Id == 0) {
      auto [id, err] = NextId(c, tx);
      if (err) return err;
      in.Id = id;
    }
    // Deleted rows count as well, as they stay in the map.
    if (s_.articles.count(in.Id)) return errs::New("stub: duplicate key");
    s_.articles[in.Id] = fromInput(in);
    return {};
  }
  errs::Result<int64_t> NextId(const ctx::Context&, db::Tx&) override {
    return nextId(s_.articles.empty() ? 0 : s_.articles.rbegin()->first);
  }
  errs::Error Update(const ctx::Context&, db::Tx&, const schema::ArticleInput& in) override {
    // Replaces the row as a whole, so a field that fromInput leaves out falls back to its default.
    // An unknown id changes nothing, and the deleted flag is kept as it is.
    if (s_.articles.count(in.Id)) s_.articles[in.Id] = fromInput(in);
    return {};
  }

 private:
  static bool inProjects(const schema::ArticleTreeQuery& q, int64_t project) {
    return q.ProjectIds && std::find(q.ProjectIds->begin(), q.ProjectIds->end(), project) != q.ProjectIds->end();
  }
  static schema::Article fromInput(const schema::ArticleInput& in) {
    schema::Article a;
    a.Id = in.Id;
    a.ParentId = in.ParentId;
    a.Status = in.Status;
    a.Title = in.Title;
    a.Content.Text = in.Content;
    a.AccessLevel = in.AccessLevel;
    a.AccessRolesIds = in.AccessRolesIds;
    a.ProjectId = in.ProjectId;
    a.CategoryIds = in.CategoryIds;
    a.TagIds = in.TagIds;
    a.CreatorId = in.CreatorId;
    a.EditorId = in.EditorId;
    a.CreatedAt = fields::Timestamp::FromUnixMilli(1);
    return a;
  }
  Store& s_;
};

class StubReplies final : public db::QuickRepliesTable {
 public:
  explicit StubReplies(Store& s) : s_(s) {}
  errs::Error Delete(const ctx::Context&, db::Tx&, int64_t id) override {
    // Unlike the article Delete, an unknown id is an error here. A row that is already deleted is
    // still in the map, so deleting it again succeeds.
    if (!s_.replies.count(id)) return errs::ErrNoRows;
    s_.replyDeleted[id] = true;
    return {};
  }
  errs::Result<std::optional<std::vector<schema::QuickReply>>> GetByArticleId(const ctx::Context&, db::Tx&,
                                                                              int64_t articleId) override {
    std::vector<schema::QuickReply> out;
    for (const auto& [id, r] : s_.replies) {
      if (!s_.replyDeleted[id] && r.ArticleId == articleId) out.push_back(r);
    }
    if (out.empty()) return {std::nullopt, {}};
    return {std::move(out), {}};
  }
  errs::Result<std::optional<schema::QuickReply>> GetById(const ctx::Context&, db::Tx&, int64_t id) override {
    auto it = s_.replies.find(id);
    if (it == s_.replies.end() || s_.replyDeleted[id]) return {std::nullopt, {}};
    return {it->second, {}};
  }
  errs::Result<std::optional<schema::QuickReply>> GetByLastInsertId(const ctx::Context&, db::Tx&,
                                                                    int64_t articleId) override {
    // Insert hands out growing ids, so walking back from the highest meets the newest live reply
    // of the article first.
    for (auto it = s_.replies.rbegin(); it != s_.replies.rend(); ++it) {
      if (!s_.replyDeleted[it->first] && it->second.ArticleId == articleId) return {it->second, {}};
    }
    return {std::nullopt, {}};
  }
  errs::Result<int64_t> Insert(const ctx::Context& c, db::Tx& tx, const schema::QuickReplyInput& in) override {
    auto [id, err] = NextId(c, tx);
    if (err) return {0, err};
    s_.replies[id] = schema::QuickReply{id, in.ArticleId, in.Text, fields::Timestamp::FromUnixMilli(1), {},
                                        in.CreatorId};
    return {id, {}};
  }
  errs::Result<int64_t> NextId(const ctx::Context&, db::Tx&) override {
    return nextId(s_.replies.empty() ? 0 : s_.replies.rbegin()->first);
  }
  errs::Error Update(const ctx::Context&, db::Tx&, const schema::QuickReplyInput& in, int64_t id) override {
    auto it = s_.replies.find(id);
    // A missing or deleted reply is left alone without an error. Otherwise the row is changed in
    // place, and fields other than the three below keep their values.
    if (it == s_.replies.end() || s_.replyDeleted[id]) return {};
    it->second.ArticleId = in.ArticleId;
    it->second.Text = in.Text;
    it->second.CreatorId = in.CreatorId;
    return {};
  }

 private:
  Store& s_;
};

// A transaction that runs nothing: the tables above never issue SQL.
class StubTx final : public db::Tx {
 public:
  explicit StubTx(bool readOnly) : readOnly_(readOnly) {}
  errs::Error Commit() override { return {}; }
  errs::Result<std::shared_ptr<db::RawTx>> Delegate() override { return {nullptr, errs::New("stub: no client")}; }
  bool IsReadOnly() const override { return readOnly_; }
  void OnCommit(db::Hook) override {}
  void OnRollback(db::Hook) override {}
  errs::Error Rollback() override { return {}; }

 protected:
  errs::Result<db::ResultPtr> query(const ctx::Context&, std::string_view, db::Params) override {
    return {nullptr, errs::New("stub: no SQL")};
  }
  sqltempl::Templates& templates() override { errs::Panic("stub: no templates"); }

 private:
  bool readOnly_;
};

class StubDB final : public db::DB {
 public:
  Store store;
  errs::Error Close() override { return {}; }
  config::DBConfig Config() const override { return {}; }
  errs::Error Init(const ctx::Context&) override { return {}; }
  std::shared_ptr<db::MigrationTable> Migrations() override { return nullptr; }
  std::shared_ptr<db::ArticlesTable> Articles() override { return articles_; }
  std::shared_ptr<db::QuickRepliesTable> QuickReplies() override { return replies_; }
  errs::Result<db::TxPtr> Read(const ctx::Context&) override { return {std::make_shared<StubTx>(true), {}}; }
  errs::Error Readf(const ctx::Context&, const db::TxFunc& fn) override {
    // Lives on the stack, so fn must not keep a reference to it after returning.
    StubTx tx(true);
    return fn(tx);
  }
  db::PoolStats Stats() const override { return {}; }
  errs::Error Write(const ctx::Context& c, const db::TxFunc& fn, std::string_view name) override {
    return WriteOptionsOneAttempt(c, {}, fn, name);
  }
  errs::Error WriteOptions(const ctx::Context& c, db::TxOptions o, const db::TxFunc& fn,
                           std::string_view name) override {
    return WriteOptionsOneAttempt(c, o, fn, name);
  }
  errs::Error WriteOptionsOneAttempt(const ctx::Context&, db::TxOptions, const db::TxFunc& fn,
                                     std::string_view) override {
    // A failed write leaves the store as it was, like a rollback.
    Store before = store;
    StubTx tx(false);
    errs::Error err = fn(tx);
    // Moves the copy back into the same object, so the tables still refer to live data. Example: a
    // callback inserts article 5 and then returns an error; the copy taken before has no 5, so the
    // insert is gone.
    if (err) store = std::move(before);
    return err;
  }
  errs::Error WriteSerializable(const ctx::Context& c, const db::TxFunc& fn, std::string_view name) override {
    return WriteOptionsOneAttempt(c, {}, fn, name);
  }

 private:
  // Both tables take a reference to store, so store has to be declared above them: members are
  // built in declaration order.
  std::shared_ptr<db::ArticlesTable> articles_ = std::make_shared<StubArticles>(store);
  std::shared_ptr<db::QuickRepliesTable> replies_ = std::make_shared<StubReplies>(store);
};

}  // namespace fuzz
