/*
 * Exercises the quick replies service against a real PostgreSQL schema. SetUp builds the service
 * on its own database handle and on captured logs; the tests then call it as callers do and
 * compare the answers, the log lines and the rows, which they read by plain SQL past the service.
 * Ids are expected to start at 1, so the first test depends on finding an empty table and an
 * unused sequence.
 */
#include <gtest/gtest.h>

#include <latch>
#include <set>
#include <thread>

#include "schema/error.hpp"
#include "services/quick_replies/quick_replies.hpp"
#include "tests/support/pg_fixture.hpp"

namespace quick_replies {
namespace {

class QuickRepliesPgTest : public testsupport::SchemaPgTest {
 protected:
  void SetUp() override {
    SchemaPgTest::SetUp();
    // A skip or fatal failure in the base only returns from the base, so without this check the
    // service would be built with no usable DSN.
    if (IsSkipped() || HasFatalFailure()) return;
    auto cfg = testsupport::DBConfigFor(DSN());
    cfg.RetryMillis = 5;
    service_ = newQuickReplies(cap_.logs, NewDB(cfg, cap_.logs));
  }
  std::string scalar(const std::string& sql) { return Database().Scalar(sql); }

  // The service keeps a bare reference to its log. Declared before service_, the logs are
  // destroyed after it.
  logs::Captured cap_ = logs::NewCaptured(logs::Level(0));
  ctx::Context c_ = ctx::New(ctx::Context::Background());
  QuickRepliesPtr service_;
};

TEST_F(QuickRepliesPgTest, CreateReturnsItsOwnRow) {
  auto [r, err] = service_->Create(c_, {7, 5, "hello", 3});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(r.Id, 1) << "the input's id is ignored";
  EXPECT_EQ(r.ArticleId, 5);
  EXPECT_EQ(r.Text, "hello");
  EXPECT_EQ(r.CreatorId, 3);
  EXPECT_TRUE(r.CreatedAt && r.UpdatedAt);
  auto lines = cap_.writer->Grep("Создан быстрый ответ для статьи id=5");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\tINFO\tquickReplies\t"), std::string::npos) << lines[0];

  // Without an article: refused before the database.
  auto [none, nerr] = service_->Create(c_, {0, std::nullopt, "orphan", std::nullopt});
  ASSERT_TRUE(nerr);
  ASSERT_NE(nerr.As<schema::Error>(), nullptr);
  EXPECT_EQ(nerr.As<schema::Error>()->Code, "invalid");
  EXPECT_EQ(scalar("SELECT count(*) FROM quick_replies"), "1");
}

TEST_F(QuickRepliesPgTest, ConcurrentCreatesForOneArticle) {
  // A row far above the sequence makes every create race for the same id.
  ASSERT_EQ(Database().Exec("INSERT INTO quick_replies (id, article_id, text) VALUES (100, 5, 'old')"), "");
  constexpr int n = 8;
  std::vector<schema::QuickReply> got(n);
  std::vector<std::string> errors(n);
  std::vector<std::thread> threads;
  // No thread calls Create until all 8 have arrived, which makes it likely that the transactions
  // overlap and collide.
  std::latch start(n);
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto [r, err] = service_->Create(c_, {0, 5, "r" + std::to_string(i), i});
      // Each thread writes only its own slots, so no lock is needed; the checks wait until every
      // thread is joined.
      if (err) errors[i] = err.Message();
      got[i] = r;
    });
  }
  for (auto& t : threads) t.join();
  std::set<int64_t> ids;
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(errors[i], "");
    EXPECT_EQ(got[i].Text, "r" + std::to_string(i)) << "each caller reads back its own reply";
    EXPECT_EQ(got[i].CreatorId, i);
    EXPECT_GT(got[i].Id, 100);
    ids.insert(got[i].Id);
  }
  // A duplicate id would collapse in the set and leave fewer than 8.
  EXPECT_EQ(ids.size(), static_cast<size_t>(n));
}

TEST_F(QuickRepliesPgTest, ReadUpdateDelete) {
  auto [a, err] = service_->Create(c_, {0, 5, "a", 3});
  ASSERT_FALSE(err);
  auto [b, berr] = service_->Create(c_, {0, 5, "b", std::nullopt});
  ASSERT_FALSE(berr);

  auto [list, lerr] = service_->GetQuickRepliesByArticleId(c_, 5);
  ASSERT_FALSE(lerr);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Id, a.Id) << "oldest first";
  auto [empty, eerr] = service_->GetQuickRepliesByArticleId(c_, 6);
  ASSERT_FALSE(eerr);
  EXPECT_FALSE(empty);

  // Without a creator the stored creator becomes NULL.
  ASSERT_FALSE(service_->Update(c_, {0, 5, "a2", std::nullopt}, a.Id));
  auto [upd, uerr] = service_->GetQuickReplyById(c_, a.Id);
  ASSERT_FALSE(uerr);
  EXPECT_EQ(upd.Text, "a2");
  EXPECT_FALSE(upd.CreatorId);

  ASSERT_FALSE(service_->Delete(c_, a.Id));
  EXPECT_EQ(cap_.writer->Grep("Удален быстрый ответ id=" + std::to_string(a.Id)).size(), 1u);
  auto [gone, gerr] = service_->GetQuickReplyById(c_, a.Id);
  ASSERT_TRUE(gerr);
  EXPECT_EQ(gerr.Message(), "быстрый ответ с id " + std::to_string(a.Id) + " не найден");
  EXPECT_FALSE(schema::NewErrorFromErr(gerr));
  EXPECT_FALSE(service_->Update(c_, {0, 5, "again", 1}, a.Id)) << "a deleted reply is left alone, no error";
  // The row is still there after Delete, so deletion only marks it; text "a2" rather than "again"
  // proves that the later update changed nothing.
  EXPECT_EQ(scalar("SELECT text FROM quick_replies WHERE id = " + std::to_string(a.Id)), "a2");

  EXPECT_FALSE(service_->Delete(c_, 4242));
  EXPECT_EQ(cap_.writer->Grep("Удален быстрый ответ id=4242").size(), 1u) << "logged even when nothing matched";
}

// PostgreSQL text would cut at a NUL: such a text is refused, nothing stored.
TEST_F(QuickRepliesPgTest, TextWithNulIsRefused) {
  auto [a, err] = service_->Create(c_, {0, 5, "kept", 3});
  ASSERT_FALSE(err);
  // Without the explicit length 3 the string would end at the NUL and be a plain, valid "a".
  const std::string nul("a\0b", 3);
  errs::Error errs[] = {service_->Create(c_, {0, 5, nul, 3}).err, service_->Update(c_, {0, 5, nul, 3}, a.Id)};
  for (const auto& e : errs) {
    ASSERT_TRUE(e);
    const auto* d = e.As<schema::Error>();
    ASSERT_NE(d, nullptr) << e.Message();
    EXPECT_EQ(d->Code, "invalid");
    EXPECT_EQ(d->Text, "Text contains a NUL character");
  }
  // One row still holding "kept": the refused create added nothing and the refused update
  // overwrote nothing.
  EXPECT_EQ(scalar("SELECT count(*) || '/' || max(text) FROM quick_replies"), "1/kept");
}

}  // namespace
}  // namespace quick_replies
