/*
 * Drives the application object with a fake database and a fake migration runner, then checks both
 * the returned error and the records it logged. logs::NewCaptured supplies the registry and keeps
 * the written lines, which messages() cuts down to level and text. Except in the start failure
 * test the server is null, so the service group is empty and the outcome of Run depends on the
 * database and the context alone.
 */
#include "app/knowledge_base.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "library/logs/testing.hpp"

namespace {

using namespace std::chrono_literals;

// Init gives back the error chosen at construction. The transaction calls fail with "fake" and the
// table getters give null, so a test that strayed into real database work would show it.
class fakeDB final : public db::DB {
 public:
  explicit fakeDB(errs::Error initErr = {}) : initErr_(std::move(initErr)) {}
  errs::Error Init(const ctx::Context&) override { return initErr_; }
  errs::Error Close() override { return {}; }
  config::DBConfig Config() const override { return {}; }
  std::shared_ptr<db::MigrationTable> Migrations() override { return nullptr; }
  std::shared_ptr<db::ArticlesTable> Articles() override { return nullptr; }
  std::shared_ptr<db::QuickRepliesTable> QuickReplies() override { return nullptr; }
  errs::Result<db::TxPtr> Read(const ctx::Context&) override { return {nullptr, errs::New("fake")}; }
  errs::Error Readf(const ctx::Context&, const db::TxFunc&) override { return errs::New("fake"); }
  db::PoolStats Stats() const override { return {}; }
  errs::Error Write(const ctx::Context&, const db::TxFunc&, std::string_view) override { return errs::New("fake"); }
  errs::Error WriteOptions(const ctx::Context&, db::TxOptions, const db::TxFunc&, std::string_view) override {
    return errs::New("fake");
  }
  errs::Error WriteOptionsOneAttempt(const ctx::Context&, db::TxOptions, const db::TxFunc&,
                                     std::string_view) override {
    return errs::New("fake");
  }
  errs::Error WriteSerializable(const ctx::Context&, const db::TxFunc&, std::string_view) override {
    return errs::New("fake");
  }

 private:
  errs::Error initErr_;
};

class fakeMigrations final : public migrations::Migrations {
 public:
  errs::Result<int> Apply(const ctx::Context& c) override {
    sawCancellable = c.CanBeCancelled();
    id = c.ID();
    // The count of 3 comes back even beside an error; Migrate drops it and passes on the error
    // alone.
    return {3, err};
  }
  errs::Result<int64_t> Count(const ctx::Context&) override { return {0, {}}; }
  int MustApply() override { return 0; }
  errs::Error err;
  // Starts as true so that the check for false also fails when Apply was never called.
  bool sawCancellable = true;
  std::string id;
};

std::vector<std::string> messages(const logs::Captured& cap) {
  std::vector<std::string> out;
  for (const auto& l : cap.writer->Lines()) {
    // "\tLEVEL\tname\tmessage\t{...}" -> "LEVEL message"
    size_t a = l.find('\t', 1), b = l.find('\t', a + 1), c = l.find('\t', b + 1);
    // For "\tWARN\torv-knowledge-base\tStarted\t{...}" the tabs are a=5, b=24 and c=32, so the
    // pieces are substr(1, 4) "WARN" and substr(25, 7) "Started".
    out.push_back(l.substr(1, a - 1) + " " + l.substr(b + 1, c - b - 1));
  }
  return out;
}

TEST(KnowledgeBase, RunWritesItsFourRecordsUnderOneID) {
  auto cap = logs::NewCaptured();
  auto kb = app::newKnowledgeBase(std::make_shared<fakeDB>(), cap.logs, std::make_shared<fakeMigrations>(), nullptr);
  auto [parent, cancel] = ctx::Context::Background().WithCancel();
  // Run blocks this thread until the parent is cancelled, so the cancel has to come from another
  // one.
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  EXPECT_FALSE(kb->Run(parent, config::Config{}));
  t.join();
  EXPECT_EQ(messages(cap), (std::vector<std::string>{"WARN Starting...", "WARN Started", "WARN Stopping...",
                                                      "WARN Stopped"}));
  auto lines = cap.writer->Lines();
  auto id = lines[0].substr(lines[0].find("{id="));
  for (const auto& l : lines) EXPECT_EQ(l.substr(l.find("{id=")), id);
  // The tail runs from "{id=" to the end of the line, so a length of 5 + 36 = 41 also shows that
  // the id is the record's only field.
  EXPECT_EQ(id.size(), std::string("{id=}").size() + 36);
}

TEST(KnowledgeBase, AlreadyCancelledParentStopsAtOnce) {
  auto cap = logs::NewCaptured();
  auto kb = app::newKnowledgeBase(std::make_shared<fakeDB>(), cap.logs, std::make_shared<fakeMigrations>(), nullptr);
  auto [parent, cancel] = ctx::Context::Background().WithCancel();
  cancel();
  EXPECT_FALSE(kb->Run(parent, config::Config{}));
  // Run does not look at the context before its first records, so a cancelled parent still gives
  // the full set of four.
  EXPECT_EQ(messages(cap).size(), 4u);
}

TEST(KnowledgeBase, DatabaseInitFailureIsLoggedNotReturned) {
  auto cap = logs::NewCaptured();
  auto kb = app::newKnowledgeBase(std::make_shared<fakeDB>(errs::New("down")), cap.logs,
                                  std::make_shared<fakeMigrations>(), nullptr);
  EXPECT_FALSE(kb->Init(ctx::Context(), config::Config{}));
  EXPECT_FALSE(kb->Run(ctx::Context(), config::Config{}));
  // One record from Init and one from Run. That "Starting..." is absent shows that Run gave up
  // before it touched the services.
  EXPECT_EQ(messages(cap), (std::vector<std::string>{"ERROR Failed to init database, err=down",
                                                      "ERROR Failed to init database, err=down"}));
}

TEST(KnowledgeBase, ServiceStartFailureIsReturnedAfterTheStopRecords) {
  auto cap = logs::NewCaptured();
  auto failing = async::NewService([](const ctx::Context&, const async::Event&) { return errs::New("port taken"); });
  auto kb = app::newKnowledgeBase(std::make_shared<fakeDB>(), cap.logs, std::make_shared<fakeMigrations>(), failing);
  // The test never cancels this parent: Run comes back through the start failure branch, which
  // skips the wait but still writes both stop records.
  auto err = kb->Run(ctx::Context(), config::Config{});
  EXPECT_EQ(err.Message(), "port taken");
  EXPECT_EQ(messages(cap).size(), 4u);
}

TEST(KnowledgeBase, MigrateUsesAFreshUncancellableContext) {
  auto cap = logs::NewCaptured();
  auto m = std::make_shared<fakeMigrations>();
  m->err = errs::New("bad file");
  auto kb = app::newKnowledgeBase(std::make_shared<fakeDB>(), cap.logs, m, nullptr);
  EXPECT_EQ(kb->Migrate().Message(), "bad file");
  EXPECT_FALSE(m->sawCancellable);
  EXPECT_EQ(m->id.size(), 36u);
}

}  // namespace
