// A write stopped by the server's statement_timeout, through the built
// binary: the answer is a 500 with the failure logged, and nothing is stored.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/http_client.hpp"
#include "tests/support/pg_fixture.hpp"
#include "tests/support/process.hpp"

namespace {

namespace fs = std::filesystem;

// The trigger in the test needs the articles table before the binary starts, so the base fixture
// has to supply the schema.
class DBFailureE2ETest : public testsupport::SchemaPgTest {};

TEST_F(DBFailureE2ETest, AStatementTimeoutOnAWriteAnswers500AndStoresNothing) {
  // Every insert into articles sleeps past the sessions' statement_timeout.
  ASSERT_EQ(Database().Exec("CREATE FUNCTION slow_insert() RETURNS trigger LANGUAGE plpgsql AS "
                            "$$ BEGIN PERFORM pg_sleep(2); RETURN NEW; END $$;"
                            "CREATE TRIGGER slow_insert BEFORE INSERT ON articles "
                            "FOR EACH ROW EXECUTE FUNCTION slow_insert()"),
            "");
  // The process id in the name keeps test processes running at the same time out of each other's
  // directory.
  fs::path dir = fs::temp_directory_path() / ("kb-dbfail-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  uint16_t port = testsupport::FreePort();
  // Every session of the daemon has a statement timeout of 300ms.
  ASSERT_EQ(Database().SetForSessions("statement_timeout", "300ms"), "");
  // Reading the setting back makes a timeout that did not take effect fail here, not later as an
  // unexpected 200. The trigger sleeps 2 s against a limit of 300 ms, so the insert cannot finish
  // first.
  ASSERT_EQ(Database().Scalar("SHOW statement_timeout"), "300ms");
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the server reads it.
  std::ofstream(dir / "config.yaml") << testsupport::DBSection(DSN(), "  retry_millis: 5\n")
                                     << "logs:\n  console:\n    enabled: true\n    level: INFO\n"
                                        "  file:\n    enabled: false\n"
                                        "migrations:\n  path: "
                                     << testsupport::YAMLQuote(testsupport::SourceDir() + "/migrations")
                                     << "\nhttpd:\n  listen: 127.0.0.1:" << port << "\n";
  testsupport::Process server({testsupport::BinaryPath(), "run", "--config", (dir / "config.yaml").string()},
                              dir.string());
  ASSERT_TRUE(server.WaitForStderr("HTTP listening to", std::chrono::seconds(30))) << server.Stderr();

  auto slow =
      testsupport::Request(port, "POST", "/api/articles/article", R"({"Title":"slow","Content":"x","ProjectId":1})");
  EXPECT_EQ(slow.status, 500) << slow.body;
  EXPECT_EQ(slow.body, "Internal server error\n");
  // 57014 is PostgreSQL's SQLSTATE for a cancelled statement, so this ties the 500 to the timeout
  // and not to some other failure.
  EXPECT_TRUE(server.WaitForStderr("57014", std::chrono::seconds(10))) << server.Stderr();
  EXPECT_EQ(Database().Scalar("SELECT count(*) FROM articles"), "0");
  // The server goes on serving.
  ASSERT_EQ(Database().Exec("DROP TRIGGER slow_insert ON articles"), "");
  // Only the trigger is gone; the 300 ms timeout still applies, and an ordinary insert fits well
  // within it.
  auto fast =
      testsupport::Request(port, "POST", "/api/articles/article", R"({"Title":"fast","Content":"x","ProjectId":1})");
  EXPECT_EQ(fast.status, 200) << fast.body;
  EXPECT_EQ(Database().Scalar("SELECT count(*) FROM articles"), "1");
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(std::chrono::seconds(30)), 0);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
