/*
 * Keeps the table that records migrations by filename. Each query runs in the caller's
 * transaction, so committing is left to the caller.
 */
#include "database/postgres/postgres.hpp"

namespace postgres {

namespace {

// BIGSERIAL creates the sequence migrations_id_seq, which NextId reads by name. UNIQUE makes a
// second insert of the same filename fail.
constexpr std::string_view kCreate =
    "\nCREATE TABLE migrations (\n\tid BIGSERIAL PRIMARY KEY,\n\tfilename VARCHAR NOT NULL UNIQUE,\n\tapplied_at "
    "TIMESTAMP NOT NULL\n)";

constexpr std::string_view kInsert =
    "\nINSERT INTO migrations (\n\tid,\n\tfilename,\n\tapplied_at\n) VALUES (\n\t:id,\n\t:filename,\n\t:applied_at\n)";

}  // namespace

errs::Result<int64_t> migrationTable::Count(const ctx::Context& c, db::Tx& tx) {
  int64_t n = 0;
  auto err = tx.Get(c, n, "SELECT count(*) FROM migrations");
  return {n, err};
}

errs::Error migrationTable::CreateTable(const ctx::Context& c, db::Tx& tx) { return tx.Exec(c, kCreate).err; }

errs::Result<schema::Migration> migrationTable::FindByFilename(const ctx::Context& c, db::Tx& tx,
                                                               std::string_view filename) {
  schema::Migration m;
  auto err = tx.Get(c, m, "SELECT * FROM migrations m WHERE filename = $1", filename);
  return {m, err};
}

errs::Result<int64_t> migrationTable::NextId(const ctx::Context& c, db::Tx& tx) {
  int64_t id = 0;
  auto err = tx.Get(c, id, "SELECT nextval('migrations_id_seq')");
  return {id, err};
}

errs::Error migrationTable::Insert(const ctx::Context& c, db::Tx& tx, schema::Migration& m) {
  auto [id, err] = NextId(c, tx);
  // The caller's record gets the new id, or 0 when none could be drawn. A rollback does not give a
  // sequence value back, so ids can have gaps.
  m.Id = err ? 0 : id;
  if (err) return err;
  return tx.ExecNamed(c, kInsert, m).err;
}

errs::Result<bool> migrationTable::TableExists(const ctx::Context& c, db::Tx& tx) {
  // Through the client transaction: a missing table is an answer here, not a fault.
  auto [raw, _] = tx.Delegate();
  int64_t n = 0;
  auto err = raw->Get(c, n, "SELECT count(*) FROM migrations");
  if (!err) return {true, {}};
  // Only a missing table gives false without an error, so callers must check the error before
  // trusting false. PostgreSQL aborts a transaction when a statement fails in it, so don't count
  // on tx for further work after this answer.
  if (driver_.isUndefinedTable(err)) return {false, {}};
  return {false, err};
}

}  // namespace postgres
