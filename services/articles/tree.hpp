#pragma once
// Building the per-project answer of the article tree query from the rows the
// database returned.
#include <optional>
#include <vector>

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
