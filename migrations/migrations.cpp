/*
 * Brings a database up to date by running the .sql files of one directory in name order and
 * recording each in a migrations table. Apply makes sure the table exists, lists the files, then
 * gives each file its own write transaction, which looks up the name, runs the statements and
 * inserts the record. The bare filename is what decides whether a file runs again, so renaming an
 * applied file makes it count as new.
 */
#include "migrations/migrations.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "library/files/files.hpp"
#include "library/strs/strs.hpp"
#include "library/strs/utf8.hpp"

namespace migrations {

namespace {

// Joins with "/" and resolves ".", ".." and doubled slashes.
std::string cleanPath(std::string_view p) {
  bool rooted = !p.empty() && p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The <= allows a last round on the empty part after a final slash; the loop ends because i then
  // becomes p.size() + 1.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      // With no part to remove, .. is kept in a relative path and dropped in a rooted one:
      // a/../../b gives ../b, and /../b gives /b.
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(part);
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) out = ".";
  return out;
}

// The length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
size_t utf8Len(std::string_view s, size_t i) {
  uint32_t cp;
  return strs::DecodeUTF8(s, i, cp);
}

std::string trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t a = 0, b = s.size();
  while (a < b && space(s[a])) ++a;
  while (b > a && space(s[b - 1])) --b;
  return std::string(s.substr(a, b - a));
}

class migrationsImpl final : public Migrations {
 public:
  migrationsImpl(db::DBPtr db, config::MigrationsConfig config, logs::Log& log)
      : db_(std::move(db)), config_(std::move(config)), log_(log) {}

  errs::Result<int> Apply(const ctx::Context& c) override {
    log_.Warn(ctx::Context{}, "Migrating...");
    auto start = std::chrono::steady_clock::now();
    if (auto err = createTableIfNotExist(c)) return {0, err};
    auto [paths, err] = readFilepaths();
    if (err) return {0, err};
    int appliedTotal = 0;
    for (const auto& path : paths) {
      auto [applied, aerr] = apply(c, path);
      // Files done before the failure stay counted, and later ones are not tried, since they may
      // build on this one.
      if (aerr) return {appliedTotal, aerr};
      if (applied) ++appliedTotal;
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    log_.Warnf(ctx::Context{}, "Applied %d migration(s) in %vms\n", appliedTotal, ms);
    return {appliedTotal, {}};
  }

  errs::Result<int64_t> Count(const ctx::Context& c) override {
    int64_t n = 0;
    auto err = db_->Readf(c, [&](db::Tx& tx) -> errs::Error {
      auto [count, cerr] = db_->Migrations()->Count(c, tx);
      n = count;
      return cerr;
    });
    return {n, err};
  }

  int MustApply() override {
    auto c = ctx::New(ctx::Context::Background());
    auto [n, err] = Apply(c);
    if (err) log_.Fatalf(c, "Failed to apply migrations, err=%v", err);
    return n;
  }

 private:
  errs::Error createTableIfNotExist(const ctx::Context& c) {
    auto table = db_->Migrations();
    bool exists = false;
    auto err = db_->Readf(c, [&](db::Tx& tx) -> errs::Error {
      auto [ok, terr] = table->TableExists(c, tx);
      exists = ok;
      return terr;
    });
    if (err) return err;
    if (exists) return {};
    // A separate transaction: the failed SELECT has aborted the first one.
    return db_->WriteOptions(
        c, {db::IsolationLevel::ReadCommitted, false},
        [&](db::Tx& tx) -> errs::Error {
          if (auto cerr = table->CreateTable(c, tx)) return cerr;
          log_.Warn(ctx::Context{}, "Created a migrations table");
          return {};
        },
        "migrations.createTableIfNotExist");
  }

 public:
  errs::Result<std::vector<std::string>> Files() override {
    auto [paths, err] = listFilepaths(dirPath());
    // When there is no slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole
    // name.
    for (auto& p : paths) p = p.substr(p.rfind('/') + 1);
    return {paths, err};
  }

 private:
  std::string dirPath() const {
    std::string typ = db_->Config().Type;
    // The types pgdirect and postgres read the same directory.
    std::string sub = typ == "pgdirect" ? "postgres" : typ;
    return cleanPath(config_.Path + "/" + sub);
  }

  errs::Result<std::vector<std::string>> readFilepaths() {
    std::string dirpath = dirPath();
    log_.Warnf(ctx::Context{}, "Reading migrations from %q", dirpath);
    return listFilepaths(dirpath);
  }

  static errs::Result<std::vector<std::string>> listFilepaths(const std::string& dirpath) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dirpath, ec);
    if (ec) return {{}, strs::Errorf("open %s: %s", dirpath, ec.message())};
    std::vector<std::string> names;
    // increment reports through ec instead of throwing, so ec is read again after the loop.
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    if (ec) return {{}, strs::Errorf("readdirent %s: %s", dirpath, ec.message())};
    // This becomes the order of application, and directory_iterator promises none. Numbers compare
    // as text, so 10.sql runs before 2.sql unless padded with zeros.
    std::sort(names.begin(), names.end());  // byte order
    std::vector<std::string> paths;
    for (const auto& n : names) {
      // The size test guards the unsigned subtraction for names shorter than the suffix.
      if (n.size() >= 4 && n.compare(n.size() - 4, 4, ".sql") == 0) paths.push_back(cleanPath(dirpath + "/" + n));
    }
    return {paths, {}};
  }

  errs::Result<bool> apply(const ctx::Context& c, const std::string& path) {
    bool applied = false;
    auto table = db_->Migrations();
    auto err = db_->WriteOptions(
        c, {db::IsolationLevel::ReadCommitted, false},
        [&](db::Tx& tx) -> errs::Error {
          // Cleared on entry so that a body run a second time would not report the result of the
          // first.
          applied = false;
          size_t slash = path.rfind('/');
          std::string filename = slash == std::string::npos ? path : path.substr(slash + 1);
          auto [found, ferr] = table->FindByFilename(c, tx, filename);
          if (!ferr) return {};  // already applied
          // Only ErrNoRows means not yet applied; another lookup error must stop here, or a
          // recorded file could run twice.
          if (ferr != errs::ErrNoRows) return ferr;

          log_.Infof(ctx::Context{}, "Applying migration %q", filename);
          // A file that cannot be read (a directory named *.sql included)
          // fails the run: recording it would mark it done for good.
          auto [text, rerr] = files::ReadFile(path);
          if (rerr) return rerr;

          for (const auto& raw : splitStatements(text)) {
            std::string stmt = trimSpace(raw);
            // A newline after the last semicolon arrives as a statement of its own and is empty
            // once trimmed.
            if (stmt.empty()) continue;
            if (auto serr = executeStmt(c, tx, filename, stmt)) return serr;
          }
          schema::Migration m;
          m.Filename = filename;
          m.AppliedAt = fields::Timestamp::Now();
          // Uses the same tx as the statements, so that the record and the changes stand or fall
          // together.
          if (auto ierr = table->Insert(c, tx, m)) return ierr;
          applied = true;
          log_.Warnf(ctx::Context{}, "Applied migration %q", filename);
          return {};
        },
        "migrations.apply");
    return {applied, err};
  }

  errs::Error executeStmt(const ctx::Context& c, db::Tx& tx, const std::string& filename, const std::string& stmt) {
    // Turns a Fault thrown by Exec into an ordinary error, which apply returns like a failed
    // statement; other exception types pass through.
    try {
      return tx.Exec(c, stmt).err;
    } catch (const errs::Fault&) {
      errs::Error err = errs::Recovered(std::current_exception());
      log_.Stackf(c, "Failed to execute %v: %v\n %v", filename, err, stmt);
      return err;
    }
  }

  db::DBPtr db_;
  config::MigrationsConfig config_;
  // A reference, so the Log must outlive this object.
  logs::Log& log_;
};

}  // namespace

MigrationsPtr newMigrations(db::DBPtr db, const config::MigrationsConfig& config,
                            const std::shared_ptr<logs::Logs>& logs) {
  return std::make_shared<migrationsImpl>(std::move(db), config, logs->Get("migrations"));
}

// Quotes and comments are not recognised, so a semicolon inside a string or a function body needs
// a backslash: a\;b;c gives a;b and c.
std::vector<std::string> splitStatements(std::string_view query) {
  std::vector<std::string> out;
  std::string cur;
  bool escaped = false;
  size_t i = 0;
  while (i < query.size()) {
    size_t n = utf8Len(query, i);
    if (n == 0) {
      cur += "\xEF\xBF\xBD";  // U+FFFD for a byte that is not UTF-8
      escaped = false;
      ++i;
      continue;
    }
    char c = query[i];
    if (n == 1 && c == ';' && !escaped) {
      out.push_back(std::move(cur));
      cur.clear();
    } else if (n == 1 && c == '\\') {
      // The backslash itself is not copied, whatever follows it, and its effect ends with the next
      // character that is.
      escaped = true;
    } else {
      cur.append(query.substr(i, n));
      escaped = false;
    }
    i += n;
  }
  // The last statement needs no closing semicolon.
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

}  // namespace migrations
