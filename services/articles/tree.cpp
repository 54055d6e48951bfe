#include "services/articles/tree.hpp"

#include "library/json/json.hpp"

#include <algorithm>
#include <charconv>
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

namespace articles {

namespace {

// Spare index arrays of this thread, reused from one answer to the next.
thread_local std::vector<std::vector<int32_t>> spareIndexes;

// Row by article id: open addressing over this thread's reused slots. A
// later row with the same id replaces an earlier one, as in the tree above.
class rowIndex {
 public:
  explicit rowIndex(size_t n) {
    size_t cap = 16;
    while (cap < 2 * n) cap <<= 1;
    mask_ = cap - 1;
    slots_.swap(spare());
    slots_.assign(cap, slot{0, -1});
  }
  ~rowIndex() {
    if (slots_.capacity() > spare().capacity()) slots_.swap(spare());
  }
  rowIndex(const rowIndex&) = delete;
  rowIndex& operator=(const rowIndex&) = delete;

  void Put(int64_t id, int32_t row) {
    for (size_t i = hash(id);; i = (i + 1) & mask_) {
      if (slots_[i].row < 0 || slots_[i].id == id) {
        slots_[i] = {id, row};
        return;
      }
    }
  }
  // -1 when no row has the id.
  int32_t Find(int64_t id) const {
    for (size_t i = hash(id);; i = (i + 1) & mask_) {
      if (slots_[i].row < 0) return -1;
      if (slots_[i].id == id) return slots_[i].row;
    }
  }

 private:
  struct slot {
    int64_t id;
    int32_t row;
  };
  static std::vector<slot>& spare() {
    thread_local std::vector<slot> s;
    return s;
  }
  size_t hash(int64_t id) const {
    // Fibonacci hashing spreads consecutive ids over the table.
    return static_cast<size_t>((static_cast<uint64_t>(id) * 0x9E3779B97F4A7C15ULL) >> 17) & mask_;
  }
  std::vector<slot> slots_;
  size_t mask_ = 0;
};

std::vector<int32_t> takeIndexes(size_t n) {
  std::vector<int32_t> v;
  if (!spareIndexes.empty()) {
    v = std::move(spareIndexes.back());
    spareIndexes.pop_back();
  }
  v.assign(n, -1);
  return v;
}

void giveIndexes(std::vector<int32_t>& v) {
  if (v.capacity() == 0 || spareIndexes.size() >= 8) return;
  v.clear();
  spareIndexes.push_back(std::move(v));
}

void appendInt(std::string& out, int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

}  // namespace

void Forest::link(std::vector<int32_t>& first, std::vector<int32_t>& last, size_t owner, int32_t row) {
  if (first[owner] < 0) {
    first[owner] = row;
  } else {
    next_[static_cast<size_t>(last[owner])] = row;
  }
  last[owner] = row;
}

Forest::Forest(db::TreeRows rows, bool flat) : rows_(std::move(rows)), flat_(flat) {
  const auto& r = rows_.rows;
  const size_t n = r.size();
  if (n == 0) return;
  next_ = takeIndexes(n);
  std::vector<int32_t> projFirst, projLast;
  // Projects in the order of their first row; consecutive rows mostly share one.
  std::unordered_map<int64_t, int32_t> projectIndex;
  int64_t lastProject = 0;
  int32_t lastProjectIdx = -1;
  auto projectOf = [&](int64_t id) -> size_t {
    if (lastProjectIdx >= 0 && id == lastProject) return static_cast<size_t>(lastProjectIdx);
    auto [it, added] = projectIndex.emplace(id, static_cast<int32_t>(projects_.size()));
    if (added) {
      projects_.push_back(project{id, -1, -1});
      projFirst.push_back(-1);
      projLast.push_back(-1);
    }
    lastProject = id;
    lastProjectIdx = it->second;
    return static_cast<size_t>(it->second);
  };

  if (flat_) {
    for (size_t i = 0; i < n; ++i) link(projFirst, projLast, projectOf(r[i].ProjectId), static_cast<int32_t>(i));
  } else {
    // Parents are found by id in a hash index; a later row with the same id
    // wins, as in the tree above.
    rowIndex byId(n);
    for (size_t i = 0; i < n; ++i) byId.Put(r[i].Id, static_cast<int32_t>(i));
    firstChild_ = takeIndexes(n);
    lastChild_ = takeIndexes(n);
    int64_t lastParent = 0;
    int32_t lastParentRow = -1;
    for (size_t i = 0; i < n; ++i) {
      size_t p = projectOf(r[i].ProjectId);
      if (!r[i].HasParent) {
        link(projFirst, projLast, p, static_cast<int32_t>(i));
        continue;
      }
      // Siblings often follow each other: their parent is looked up once.
      if (lastParentRow < 0 || r[i].ParentId != lastParent) {
        lastParent = r[i].ParentId;
        lastParentRow = byId.Find(lastParent);
        if (lastParentRow < 0) {
          lastParentRow = -1;
          continue;  // parent not among the rows
        }
      }
      link(firstChild_, lastChild_, static_cast<size_t>(lastParentRow), static_cast<int32_t>(i));
    }
    // Rows in a cycle hang under each other but no top reaches them, and the
    // JSON is written from the tops only.
  }
  for (size_t k = 0; k < projects_.size(); ++k) {
    projects_[k].first = projFirst[k];
    projects_[k].last = projLast[k];
  }
}

void Forest::WriteJSON(std::string& out) const {
  if (Empty()) {
    out += "null";
    return;
  }
  const auto& r = rows_.rows;
  json::Writer w(out);
  auto open = [&](int32_t i) {
    const db::TreeRow& row = r[static_cast<size_t>(i)];
    out.push_back('{');
    bool comma = false;
    if (row.Id != 0) {
      out += "\"Id\":";
      appendInt(out, row.Id);
      comma = true;
    }
    if (row.HasParent) {
      out += comma ? ",\"ParentId\":" : "\"ParentId\":";
      appendInt(out, row.ParentId);
      comma = true;
    }
    out += comma ? ",\"ProjectId\":" : "\"ProjectId\":";
    appendInt(out, row.ProjectId);
    out += ",\"Title\":";
    w.String(row.Title);
    out += ",\"Status\":";
    w.String(row.Status);
    out += flat_ ? ",\"ChildPages\":null}" : ",\"ChildPages\":[";
  };
  // Depth first without recursion: a deep chain of pages cannot exhaust the stack.
  std::vector<int32_t> stack = takeIndexes(0);
  std::vector<int32_t> cursor = takeIndexes(0);
  cursor.assign(firstChild_.begin(), firstChild_.end());
  out.push_back('[');
  for (size_t k = 0; k < projects_.size(); ++k) {
    if (k > 0) out.push_back(',');
    out += "{\"ProjectId\":";
    appendInt(out, projects_[k].id);
    out += ",\"Articles\":[";
    for (int32_t top = projects_[k].first; top >= 0; top = next_[static_cast<size_t>(top)]) {
      if (top != projects_[k].first) out.push_back(',');
      open(top);
      if (flat_) continue;
      stack.push_back(top);
      while (!stack.empty()) {
        int32_t cur = stack.back();
        int32_t child = cursor[static_cast<size_t>(cur)];
        if (child < 0) {
          out += "]}";
          stack.pop_back();
          continue;
        }
        cursor[static_cast<size_t>(cur)] = next_[static_cast<size_t>(child)];
        if (child != firstChild_[static_cast<size_t>(cur)]) out.push_back(',');
        open(child);
        stack.push_back(child);
      }
    }
    out += "]}";
  }
  out.push_back(']');
  giveIndexes(stack);
  giveIndexes(cursor);
}

Forest::~Forest() {
  giveIndexes(next_);
  giveIndexes(firstChild_);
  giveIndexes(lastChild_);
}

}  // namespace articles
