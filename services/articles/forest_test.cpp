/*
 * Checks Forest against buildArticlesTree by giving both the same rows and comparing the JSON text
 * they produce. both() builds the two inputs from one list; a fixed set covers the known edge
 * cases, and random sets cover their mixtures. The deep chain is checked by the shape of Forest's
 * output alone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "library/json/json.hpp"
#include "services/articles/tree.hpp"

namespace {

struct rowText {
  int64_t id;
  std::optional<int64_t> parent;
  int64_t project;
  std::string title;
};

// The forest's JSON and the record tree's JSON of the same rows.
std::pair<std::string, std::string> both(const std::vector<rowText>& in, bool flat) {
  // The rows are copied into a shared owner and read from there, and keep holds on to it, so the
  // strings behind the TreeRows last as long as the Forest.
  auto owner = std::make_shared<std::vector<rowText>>(in);
  db::TreeRows rows;
  std::vector<std::shared_ptr<schema::ArticlesTreeNode>> nodes;
  for (const auto& r : *owner) {
    // The separate flag tells "no parent" from a parent whose id is 0, as in the row "under zero".
    rows.rows.push_back(db::TreeRow{r.id, r.parent.value_or(0), r.parent.has_value(), r.project, r.title, "published"});
    auto n = std::make_shared<schema::ArticlesTreeNode>();
    n->Id = r.id;
    n->ParentId = r.parent;
    n->ProjectId = r.project;
    n->Title = r.title;
    n->Status = "published";
    nodes.push_back(n);
  }
  rows.keep = owner;
  std::string got;
  articles::Forest(std::move(rows), flat).WriteJSON(got);
  return {got, json::Marshal(articles::buildArticlesTree(nodes, flat))};
}

// For the repeated id 2 the later row wins as a parent: "deeper" hangs under "same id again",
// while both rows with id 2 remain children of 1.
TEST(ArticlesForest, WritesWhatTheRecordTreeWrites) {
  // Orphans, cycles, a self-parent, children in other projects, id 0,
  // duplicate ids, texts that need escaping, and no rows at all.
  std::vector<rowText> fixed = {
      {1, std::nullopt, 1, "top <a> & \"q\""}, {2, 1, 1, "b\\n\u2028"}, {3, 1, 2, "other project"},
      {4, 99, 1, "orphan"},                  {5, 4, 1, "under orphan"}, {7, 8, 3, "cycle a"},
      {8, 7, 3, "cycle b"},                  {9, 9, 3, "self"},          {0, std::nullopt, 4, "id zero"},
      {10, 0, 4, "under zero"},              {11, 2, 1, "deeper"},        {2, 1, 1, "same id again"},
  };
  for (bool flat : {false, true}) {
    SCOPED_TRACE(flat);
    auto [got, want] = both(fixed, flat);
    EXPECT_EQ(got, want);
    auto [none, noneWant] = both({}, flat);
    EXPECT_EQ(none, "null");
    EXPECT_EQ(noneWant, "null");
  }
  // Random forests, rows in any order.
  std::mt19937_64 gen(42);
  for (int round = 0; round < 50; ++round) {
    std::vector<rowText> rows;
    int n = static_cast<int>(gen() % 60);
    for (int i = 0; i < n; ++i) {
      std::optional<int64_t> parent;
      if (gen() % 3) parent = static_cast<int64_t>(gen() % 70);
      // Up to 59 rows draw ids from 0 to 69, so duplicates, missing parents and cycles turn up
      // without being set up. The fixed seed repeats the same rows on each run.
      rows.push_back({static_cast<int64_t>(gen() % 70), parent, static_cast<int64_t>(gen() % 4), "t" + std::to_string(i)});
    }
    for (bool flat : {false, true}) {
      auto [got, want] = both(rows, flat);
      ASSERT_EQ(got, want) << "round " << round << " flat " << flat;
    }
  }
}

TEST(ArticlesForest, ADeepChainIsWrittenWithoutRecursion) {
  std::vector<rowText> rows;
  const int depth = 50000;
  rows.push_back({1, std::nullopt, 1, "root"});
  for (int i = 2; i <= depth; ++i) rows.push_back({i, i - 1, 1, "n"});
  auto owner = std::make_shared<std::vector<rowText>>(rows);
  db::TreeRows tr;
  for (const auto& r : *owner) tr.rows.push_back({r.id, r.parent.value_or(0), r.parent.has_value(), r.project, r.title, "draft"});
  tr.keep = owner;
  std::string out;
  articles::Forest(std::move(tr), false).WriteJSON(out);
  size_t opened = 0;
  // Each written node opens one such list, so the count equals the number of nodes reached; ++p
  // moves past the current match.
  for (size_t p = 0; (p = out.find("\"ChildPages\":[", p)) != std::string::npos; ++p) ++opened;
  EXPECT_EQ(opened, static_cast<size_t>(depth));
  EXPECT_EQ(std::count(out.begin(), out.end(), '{'), std::count(out.begin(), out.end(), '}'));
  // From the left: the root's child list and the root, the project's article list and the project,
  // then the outer list.
  EXPECT_EQ(out.substr(out.size() - 5), "]}]}]");
}

}  // namespace
