#include "services/articles/tree.hpp"

#include <unordered_map>
#include <unordered_set>

namespace articles {

std::optional<std::vector<schema::ProjectArticlesTree>> buildArticlesTree(
    const std::vector<std::shared_ptr<schema::ArticlesTreeNode>>& nodes, bool flat) {
  if (nodes.empty()) return std::nullopt;
  std::vector<schema::ProjectArticlesTree> projects;
  std::unordered_map<int64_t, size_t> projectIndex;
  auto ensureProject = [&](int64_t id) -> schema::ProjectArticlesTree& {
    auto [it, added] = projectIndex.emplace(id, projects.size());
    if (added) projects.push_back(schema::ProjectArticlesTree{id, {}});
    return projects[it->second];
  };

  if (flat) {
    for (const auto& n : nodes) {
      n->ChildPages.reset();
      ensureProject(n->ProjectId).Articles.push_back(n);
    }
    return projects;
  }

  std::unordered_map<int64_t, std::shared_ptr<schema::ArticlesTreeNode>> byId;
  for (const auto& n : nodes) {
    n->ChildPages.emplace();
    byId[n->Id] = n;
  }
  for (const auto& n : nodes) {
    auto& project = ensureProject(n->ProjectId);
    if (n->ParentId) {
      auto it = byId.find(*n->ParentId);
      if (it != byId.end()) it->second->ChildPages->push_back(n);
    } else {
      project.Articles.push_back(n);
    }
  }

  // Nodes the answer cannot reach (cycles) still point at each other: cut
  // those links so the nodes are freed.
  std::unordered_set<const schema::ArticlesTreeNode*> reached;
  std::vector<const schema::ArticlesTreeNode*> stack;
  for (const auto& p : projects) {
    for (const auto& top : p.Articles) stack.push_back(top.get());
  }
  while (!stack.empty()) {
    const auto* n = stack.back();
    stack.pop_back();
    if (!reached.insert(n).second) continue;
    for (const auto& child : *n->ChildPages) stack.push_back(child.get());
  }
  for (const auto& n : nodes) {
    if (!reached.count(n.get())) n->ChildPages->clear();
  }
  return projects;
}

}  // namespace articles
