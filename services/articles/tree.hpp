#pragma once
// Building the per-project answer of the article tree query from the rows the
// database returned.
#include <optional>
#include <string>
#include <vector>

#include "database/db/articles_table.hpp"
#include "schema/article.hpp"

namespace articles {

// With categories asked for, every node is listed flat at the top of its
// project (ChildPages absent). Otherwise nodes hang under their parents (any
// project); a node whose parent is not among the rows is dropped with its
// subtree, and so are nodes whose parent links form a cycle. Projects appear
// in the order their first row came; no rows give an absent list.
std::optional<std::vector<schema::ProjectArticlesTree>> buildArticlesTree(
    const std::vector<std::shared_ptr<schema::ArticlesTreeNode>>& nodes, bool flat);

}  // namespace articles

namespace articles {

// The tree answer built in one pass over the rows as they came, without a
// record or an allocation per row: rows in one flat array, children linked
// by index in row order, and the JSON written straight from it. Same rules
// and the same JSON as buildArticlesTree.
class Forest {
 public:
  Forest() = default;
  Forest(db::TreeRows rows, bool flat);
  ~Forest();
  Forest(Forest&&) = default;
  Forest& operator=(Forest&&) = default;

  // No rows: the answer is null.
  bool Empty() const { return rows_.rows.empty(); }
  // Appends the JSON of the list of project trees (null when empty).
  void WriteJSON(std::string& out) const;

 private:
  struct project {
    int64_t id = 0;
    int32_t first = -1;  // first top-level row
    int32_t last = -1;
  };
  void link(std::vector<int32_t>& first, std::vector<int32_t>& last, size_t owner, int32_t row);

  db::TreeRows rows_;
  bool flat_ = false;
  std::vector<project> projects_;
  std::vector<int32_t> firstChild_, lastChild_, next_;
};

}  // namespace articles
