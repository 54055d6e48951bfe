/*
 * Holds the process-wide registry of database constructors, the default hooks of Queryer, the
 * cursor checks of Rows and the per-thread reuse of tree row arrays. Register and GetNew meet in
 * one mutex-guarded map.
 */
#include "database/db/db.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <map>
#include <mutex>

namespace db {

void Queryer::trace(const ctx::Context&, std::string_view) {}
errs::Error Queryer::sort(errs::Error err) { return err; }

namespace {

struct registry {
  std::mutex mu;
  // The transparent comparator lets GetNew search by string_view without building a string.
  std::map<std::string, NewFunc, std::less<>> constructors;
};

registry& reg() {
  // Built on first use, so a Register call made during static initialization in another file finds
  // it ready.
  static registry r;
  return r;
}

}  // namespace

void Register(const std::string& typ, NewFunc newDB) {
  auto& r = reg();
  std::lock_guard lock(r.mu);
  if (r.constructors.count(typ)) logs::FatalExit(strs::Format("Duplicate database constructor for type=%v", typ));
  r.constructors.emplace(typ, std::move(newDB));
}

NewFunc GetNew(std::string_view typ) {
  auto& r = reg();
  std::lock_guard lock(r.mu);
  auto it = r.constructors.find(typ);
  if (it == r.constructors.end()) return {};
  // The copy is made under the lock; the caller runs it after the lock is gone.
  return it->second;
}

std::string FuncName(const TxFunc& fn) {
  if (!fn) return "<nil>";
  const char* mangled = fn.target_type().name();
  int status = 0;
  // The buffer comes from malloc, hence the free below.
  char* readable = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  if (status != 0 || !readable) return mangled;
  std::string out(readable);
  std::free(readable);
  return out;
}

errs::Error wrongColumnCount(int have) {
  return strs::Errorf("sql: expected 1 destination per column, the result has %d columns", have);
}

std::vector<std::string> Rows::Columns() const {
  std::vector<std::string> out;
  if (!rs_) return out;
  for (int c = 0; c < rs_->Columns(); ++c) out.emplace_back(rs_->ColumnName(c));
  return out;
}

errs::Error Rows::current() const {
  if (closed_ || !rs_) return errs::New("sql: Rows are closed");
  if (row_ < 0 || row_ >= rs_->Rows()) return errs::New("sql: Scan called without calling Next");
  return {};
}

namespace {
thread_local std::vector<TreeRow> spareTreeRows;
}  // namespace

void TreeRows::TakeSpare() {
  // Keeps whichever array is larger. Call this before filling, as rows already held would be
  // swapped away.
  if (rows.capacity() >= spareTreeRows.capacity()) return;
  rows.swap(spareTreeRows);
  rows.clear();
}

TreeRows::~TreeRows() {
  if (rows.capacity() > spareTreeRows.capacity()) {
    // Cleared first, so the spare array keeps no views into the result that keep is about to
    // release.
    rows.clear();
    rows.swap(spareTreeRows);
  }
}

}  // namespace db
