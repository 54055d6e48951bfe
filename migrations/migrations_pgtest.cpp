/*
 * Runs the migration runner against real PostgreSQL databases and checks what it leaves behind. A
 * test takes a temporary database, writes files through tempDir, and builds a runner that joins
 * the two with a captured log. After Apply, the returned count and error are compared with rows
 * read straight from the database and, in some tests, with the log. Calling Apply again on the
 * same runner shows which files count as already recorded.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "database/postgres/postgres.hpp"
#include "migrations/migrations.hpp"
#include "tests/support/pg_fixture.hpp"

namespace migrations {
namespace {

namespace fs = std::filesystem;

// A migrations base directory with a postgres/ subdirectory of files.
class tempDir {
 public:
  tempDir() {
    // The process id separates parallel test processes, the counter separates directories within
    // one process.
    base_ = fs::temp_directory_path() / ("kb_migrations_" + std::to_string(::getpid()) + "_" + std::to_string(n_++));
    fs::create_directories(base_ / "postgres");
  }
  ~tempDir() { fs::remove_all(base_); }
  // The temporary stream closes at the end of the statement, so the text is on disk before Apply
  // reads it. Writing an existing name replaces its text.
  void write(const std::string& name, const std::string& text) { std::ofstream(base_ / "postgres" / name) << text; }
  std::string base() const { return base_.string(); }

 private:
  fs::path base_;
  static inline int n_ = 0;
};

// Declare it after the database and directory it uses: destruction runs in reverse order, so the
// runner goes first.
struct runner {
  logs::Captured cap = logs::NewCaptured(logs::Level(0));
  db::DBPtr db;
  MigrationsPtr m;
  runner(const std::string& dsn, const std::string& base) {
    db = postgres::NewPgdirect(testsupport::DBConfigFor(dsn), cap.logs);
    config::MigrationsConfig mc;
    mc.Path = base;
    m = newMigrations(db, mc, cap.logs);
  }
  // "LEVEL message" of the runner's lines.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& l : cap.writer->Lines()) {
      // Character 0 is skipped, then tabs delimit level, logger name and message.
      // "\tWARN\tmigrations\tMigrating...\t" gives a = 5 and b = 16, hence "WARN Migrating...".
      // Searching for c from the end keeps tabs inside the message.
      size_t a = l.find('\t', 1), b = l.find('\t', a + 1), c = l.rfind('\t');
      // The database layer writes to the same capture, so lines of other loggers are dropped.
      if (l.substr(a + 1, b - a - 1) != "migrations") continue;
      out.push_back(l.substr(1, a - 1) + " " + l.substr(b + 1, c - b - 1));
    }
    return out;
  }
};

ctx::Context bg() { return ctx::New(ctx::Context::Background()); }

class MigrationsPgTest : public testsupport::PgTest {};

// "." sorts before "0" and "1" before "2", so the order is 1.sql, 10.sql, 2.sql and not the
// numeric one. The serial column of seen records the order in which the inserts really ran.
TEST_F(MigrationsPgTest, AppliesFilesOnceInByteOrder) {
  testsupport::TempDatabase d;
  tempDir dir;
  dir.write("2.sql", "INSERT INTO seen VALUES ('2')");
  dir.write("10.sql", "INSERT INTO seen VALUES ('10');");
  dir.write("1.sql", "CREATE TABLE seen (name text, at serial);");
  dir.write("notes.txt", "not SQL");
  dir.write("3.SQL", "not SQL either");
  dir.write("sql", "too short a name");
  // The trailing "/./" must vanish from the logged path, which is checked below.
  runner r(d.DSN(), dir.base() + "/./");
  auto [n, err] = r.m->Apply(bg());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(n, 3);
  EXPECT_EQ(d.Scalar("SELECT string_agg(name, ',' ORDER BY at) FROM seen"), "10,2");
  EXPECT_EQ(d.Scalar("SELECT string_agg(filename, ',' ORDER BY id) FROM migrations"), "1.sql,10.sql,2.sql");
  auto lines = r.lines();
  // Three opening lines, two for each of the three files, and one summary.
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[0], "WARN Migrating...");
  EXPECT_EQ(lines[1], "WARN Created a migrations table");
  EXPECT_EQ(lines[2], "WARN Reading migrations from \"" + dir.base() + "/postgres\"");
  EXPECT_EQ(lines[3], "INFO Applying migration \"1.sql\"");
  EXPECT_EQ(lines[4], "WARN Applied migration \"1.sql\"");
  EXPECT_EQ(lines[8], "WARN Applied migration \"2.sql\"");
  EXPECT_EQ(lines[9].rfind("WARN Applied 3 migration(s) in ", 0), 0u) << lines[9];
  EXPECT_EQ(lines[9].back(), '\n');

  // A second run applies nothing and does not create the table again.
  r.cap.writer->Clear();
  auto [again, err2] = r.m->Apply(bg());
  ASSERT_FALSE(err2);
  EXPECT_EQ(again, 0);
  lines = r.lines();
  // The table exists by now, so its creation line is missing and the summary moves to index 2.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2].rfind("WARN Applied 0 migration(s) in ", 0), 0u);
  EXPECT_EQ(r.m->Count(bg()).value, 3);
}

TEST_F(MigrationsPgTest, StatementSplittingReachesTheDatabase) {
  testsupport::TempDatabase d;
  tempDir dir;
  // After C++ unescaping the file holds a\;b and c\\;d, which reach the table as a;b and c;d. The
  // doubled ";" yields an empty statement that must not fail the file, and the last statement has
  // no ";" at all.
  dir.write("1.sql",
            "CREATE TABLE t (v text);;\n"
            "INSERT INTO t VALUES ('a\\;b');\n"
            "INSERT INTO t VALUES ('c\\\\;d');\n"
            "INSERT INTO t VALUES ('last')\n");
  dir.write("2.sql", "INSERT INTO t VALUES ('two');  \n\t");
  runner r(d.DSN(), dir.base());
  auto [n, err] = r.m->Apply(bg());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(n, 2);
  EXPECT_EQ(d.Scalar("SELECT string_agg(v, '|' ORDER BY v) FROM t"), "a;b|c;d|last|two");
}

TEST_F(MigrationsPgTest, AFailingStatementRollsBackItsWholeFile) {
  testsupport::TempDatabase d;
  tempDir dir;
  dir.write("1.sql", "CREATE TABLE ok (v int)");
  dir.write("2.sql", "CREATE TABLE half (v int);\nSELEC oops;\nCREATE TABLE never (v int)");
  dir.write("3.sql", "CREATE TABLE later (v int)");
  runner r(d.DSN(), dir.base());
  auto [n, err] = r.m->Apply(bg());
  ASSERT_TRUE(err);
  // The count comes back beside the error and covers the files committed before the failure.
  EXPECT_EQ(n, 1);
  // 42601 is PostgreSQL's code for a syntax error.
  EXPECT_EQ(postgres::SQLState(err), "42601");
  EXPECT_EQ(d.Scalar("SELECT string_agg(filename, ',') FROM migrations"), "1.sql");
  EXPECT_EQ(d.Scalar("SELECT count(*) FROM pg_tables WHERE tablename IN ('half', 'never', 'later')"), "0");
  // The split leaves a newline before SELEC; the log shows the statement trimmed.
  auto errors = r.cap.writer->Grep("\tERROR\tmigrations\tFailed to execute 2.sql: " + err.Message() + "\n SELEC oops");
  EXPECT_EQ(errors.size(), 1u);
  // A transaction left open would still hold its connection here.
  EXPECT_EQ(r.db->Stats().InUse, 0);

  // The fixed file is applied by the next run; nothing else is redone.
  dir.write("2.sql", "CREATE TABLE half (v int)");
  auto [n2, err2] = r.m->Apply(bg());
  ASSERT_FALSE(err2);
  // These are 2.sql and 3.sql; running 1.sql again would fail because table ok exists.
  EXPECT_EQ(n2, 2);
}

// A *.sql entry that cannot be read stops the run; nothing is recorded for
// it, so it is tried again once it is a readable file.
TEST_F(MigrationsPgTest, AnUnreadableFileFailsTheRun) {
  testsupport::TempDatabase d;
  tempDir dir;
  dir.write("1.sql", "CREATE TABLE first (v int)");
  // A directory with a matching name gets past the name filter and fails only when it is read.
  fs::create_directories(fs::path(dir.base()) / "postgres" / "2.sql");
  dir.write("3.sql", "CREATE TABLE third (v int)");
  runner r(d.DSN(), dir.base());
  auto [n, err] = r.m->Apply(bg());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("Is a directory"), std::string::npos) << err.Message();
  EXPECT_EQ(n, 1);
  EXPECT_EQ(d.Scalar("SELECT string_agg(filename, ',') FROM migrations"), "1.sql");
  EXPECT_EQ(d.Scalar("SELECT count(*) FROM pg_tables WHERE tablename = 'third'"), "0");

  // The empty directory has to go before a file can take its name.
  fs::remove(fs::path(dir.base()) / "postgres" / "2.sql");
  dir.write("2.sql", "CREATE TABLE second (v int)");
  auto [n2, err2] = r.m->Apply(bg());
  ASSERT_FALSE(err2);
  EXPECT_EQ(n2, 2);
}

TEST_F(MigrationsPgTest, DirectoryEdges) {
  testsupport::TempDatabase d;
  tempDir dir;
  runner empty(d.DSN(), dir.base());
  auto [n, err] = empty.m->Apply(bg());
  ASSERT_FALSE(err);
  EXPECT_EQ(n, 0);

  // An empty directory is a valid run of zero files, a missing one is an error.
  runner missing(d.DSN(), dir.base() + "/nowhere");
  auto [m, merr] = missing.m->Apply(bg());
  EXPECT_TRUE(merr);
  EXPECT_EQ(m, 0);

  // Count does not create the table: without it, it is a database fault.
  testsupport::TempDatabase bare;
  // A new database is needed, because Apply creates the migrations table before it reads the
  // directory, so d already has one.
  runner counter(bare.DSN(), dir.base());
  EXPECT_THROW((void)counter.m->Count(bg()), errs::Fault);
}

TEST_F(MigrationsPgTest, TheProjectSchema) {
  testsupport::TempDatabase d;
  ASSERT_FALSE(testsupport::ApplyMigrations(d.DSN()));
  ASSERT_FALSE(testsupport::ApplyMigrations(d.DSN()));  // idempotent
  // The replies and attachments refer to article 1, the id expected for the first row of a fresh
  // table. Status and deletion flag are left out so that the column defaults show below.
  ASSERT_EQ(d.Exec("INSERT INTO articles (title, content, access_level, project_id) VALUES ('t', 'c', 1, 5);"
                   "INSERT INTO quick_replies (article_id, text) VALUES (1, 'q');"
                   "INSERT INTO attachments (article_id, name) VALUES (1, 'a')"),
            "");
  EXPECT_EQ(d.Scalar("SELECT article_status || ',' || is_deleted FROM articles"), "draft,false");
  EXPECT_EQ(d.Scalar("SELECT is_deleted::text FROM quick_replies"), "false");
  // relkind 'S' selects sequences; the names follow PostgreSQL's table_column_seq pattern for
  // serial columns.
  for (const char* seq : {"articles_id_seq", "quick_replies_id_seq", "migrations_id_seq"}) {
    EXPECT_EQ(d.Scalar(std::string("SELECT count(*) FROM pg_class WHERE relkind = 'S' AND relname = '") + seq + "'"),
              "1")
        << seq;
  }
}

}  // namespace
}  // namespace migrations
