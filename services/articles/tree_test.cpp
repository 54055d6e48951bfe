/*
 * Checks buildArticlesTree on small hand-made rows in both modes. The nested mode is compared as
 * complete JSON, so field order and omitted fields count too, while the flat mode and the cycles
 * are checked on the returned records.
 */
#include "services/articles/tree.hpp"

#include <gtest/gtest.h>

#include "library/json/json.hpp"

namespace {

using Node = std::shared_ptr<schema::ArticlesTreeNode>;

Node node(int64_t id, std::optional<int64_t> parent, int64_t project) {
  auto n = std::make_shared<schema::ArticlesTreeNode>();
  n->Id = id;
  n->ParentId = parent;
  n->ProjectId = project;
  n->Title = "t" + std::to_string(id);
  n->Status = "published";
  return n;
}

// A (top, p1), B (under A, p1), C (under A, p2), D (under 99, absent, p1), E (under D, p1).
std::vector<Node> rows() {
  return {node(1, std::nullopt, 1), node(2, 1, 1), node(3, 1, 2), node(4, 99, 1), node(5, 4, 1)};
}

// D's parent 99 is not among the rows, so D is attached nowhere and E, which hangs under D, goes
// with it. Project 2 is still listed, with no articles, because its one row C hangs under A in
// project 1.
TEST(ArticlesTree, HangsChildrenAndDropsOrphans) {
  auto trees = articles::buildArticlesTree(rows(), false);
  ASSERT_TRUE(trees);
  EXPECT_EQ(json::Marshal(*trees),
            R"([{"ProjectId":1,"Articles":[{"Id":1,"ProjectId":1,"Title":"t1","Status":"published","ChildPages":[)"
            R"({"Id":2,"ParentId":1,"ProjectId":1,"Title":"t2","Status":"published","ChildPages":[]},)"
            R"({"Id":3,"ParentId":1,"ProjectId":2,"Title":"t3","Status":"published","ChildPages":[]}]}]},)"
            R"({"ProjectId":2,"Articles":[]}])");
}

TEST(ArticlesTree, FlatListsWhenCategoriesAreAsked) {
  auto trees = articles::buildArticlesTree(rows(), true);
  ASSERT_TRUE(trees);
  ASSERT_EQ(trees->size(), 2u);
  std::vector<int64_t> p1;
  for (const auto& n : (*trees)[0].Articles) {
    p1.push_back(n->Id);
    EXPECT_FALSE(n->ChildPages.has_value());
  }
  // Flat mode does not look at parents, so the orphan 4 and its child 5 are listed here, in row
  // order.
  EXPECT_EQ(p1, (std::vector<int64_t>{1, 2, 4, 5}));
  ASSERT_EQ((*trees)[1].Articles.size(), 1u);
  EXPECT_EQ((*trees)[1].Articles[0]->Id, 3);
  EXPECT_NE(json::Marshal(*trees).find("\"ChildPages\":null"), std::string::npos);
}

TEST(ArticlesTree, CyclesAreLeftOutAndNoRowsGiveNothing) {
  // 7 and 8 point at each other; 9 points at itself. Only 6 is reachable.
  auto trees = articles::buildArticlesTree({node(6, std::nullopt, 1), node(7, 8, 1), node(8, 7, 1), node(9, 9, 3)},
                                           false);
  ASSERT_TRUE(trees);
  ASSERT_EQ(trees->size(), 2u);
  ASSERT_EQ((*trees)[0].Articles.size(), 1u);
  EXPECT_EQ((*trees)[0].Articles[0]->Id, 6);
  // Project 3 is known just through row 9, which is its own parent: the project is listed, but the
  // row is not.
  EXPECT_TRUE((*trees)[1].Articles.empty());
  EXPECT_FALSE(articles::buildArticlesTree({}, false).has_value());
  EXPECT_FALSE(articles::buildArticlesTree({}, true).has_value());
}

}  // namespace
