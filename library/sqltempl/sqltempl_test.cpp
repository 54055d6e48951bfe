/*
 * Runs templates through the public Templates calls and compares the SQL, the error and the cache
 * state. The record types at the top supply data through their Fields tables, which ToValue turns
 * into the values a template sees. Most tests build their own small cache with newTemplates, so
 * entries from one cannot affect another. The later tests cover nesting limits, eviction order and
 * use from several threads.
 */
#include "library/sqltempl/sqltempl.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace sqltempl {
namespace {

// Templates use the first name of each pair, as in .CategoryIds; the second matches the
// placeholder written in the SQL, as in :category_ids.
struct TreeQuery {
  std::optional<std::vector<int64_t>> ProjectIds;
  std::optional<std::vector<int64_t>> CategoryIds;
  std::optional<int64_t> UserId;
  std::string Status;

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v(fields::Named("ProjectIds", "project_ids"), self.ProjectIds);
    v(fields::Named("CategoryIds", "category_ids"), self.CategoryIds);
    v(fields::Named("UserId", "user_id"), self.UserId);
    v(fields::Named("Status", "article_status"), self.Status);
  }
};

// Offers one member for each case the functions and tests must tell apart. Ptr, NullPtr and Inner
// start out empty and so become null values unless a test sets them.
struct Data {
  std::vector<int64_t> Ints;
  std::vector<int32_t> SmallInts;
  std::vector<std::string> Texts;
  bool Flag = false;
  int64_t Zero = 0;
  // The nesting test uses a default Data and relies on this being 7.
  int64_t Seven = 7;
  std::optional<int64_t> Ptr;
  std::optional<int64_t> NullPtr;
  std::shared_ptr<TreeQuery> Inner;

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v(fields::Info{"Ints"}, self.Ints);
    v(fields::Info{"SmallInts"}, self.SmallInts);
    v(fields::Info{"Texts"}, self.Texts);
    v(fields::Info{"Flag"}, self.Flag);
    v(fields::Info{"Zero"}, self.Zero);
    v(fields::Info{"Seven"}, self.Seven);
    v(fields::Info{"Ptr"}, self.Ptr);
    v(fields::Info{"NullPtr"}, self.NullPtr);
    v(fields::Info{"Inner"}, self.Inner);
  }
};

struct Lists {
  std::vector<int64_t> Empty;
  // One element that is empty, as opposed to NoTexts, which has no elements.
  std::vector<std::string> OneEmptyText{""};
  std::vector<std::string> NoTexts;
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v(fields::Info{"Empty"}, self.Empty);
    v(fields::Info{"OneEmptyText"}, self.OneEmptyText);
    v(fields::Info{"NoTexts"}, self.NoTexts);
  }
};

// Each "{{-" eats the newline before it, so a skipped section leaves no blank line. Only the
// newline after the last end survives.
const char* kTree =
    "SELECT id, title, parent_id, project_id, article_status\n"
    "FROM articles\n"
    "WHERE is_deleted = false\n"
    "AND (\n"
    "\tcreator_id = :user_id\n"
    "\tOR\n"
    "\t(article_status = 'published' AND project_id = ANY(:project_ids))\n"
    ")\n"
    "{{- if .CategoryIds }}\n"
    "AND category_ids && :category_ids\n"
    "{{- end }}\n"
    "{{- if .Status }}\n"
    "AND article_status = :article_status\n"
    "{{- end }}\n";

std::shared_ptr<Templates> newTemplates(int64_t size = 10) {
  auto [t, err] = Templates::New(size);
  // An ASSERT macro returns void and cannot be used in a function that returns a value.
  EXPECT_FALSE(err) << err.Message();
  return t;
}

TEST(Templates, TreeQueryFilters) {
  auto t = newTemplates();
  // Stops at the closing parenthesis, because the newline after it is trimmed by the first
  // section's marker.
  const std::string head =
      "SELECT id, title, parent_id, project_id, article_status\nFROM articles\nWHERE is_deleted = false\n"
      "AND (\n\tcreator_id = :user_id\n\tOR\n\t(article_status = 'published' AND project_id = ANY(:project_ids))\n)";
  struct Case {
    std::optional<std::vector<int64_t>> categories;
    std::string status;
    std::string want;
  } cases[] = {
      {std::nullopt, "", head},
      {std::vector<int64_t>{}, "", head},
      {std::vector<int64_t>{3, 4}, "", head + "\nAND category_ids && :category_ids"},
      {std::nullopt, "draft", head + "\nAND article_status = :article_status"},
      {std::vector<int64_t>{1}, "published",
       head + "\nAND category_ids && :category_ids\nAND article_status = :article_status"},
  };
  // All cases share one cache, so the first parses kTree and the rest execute that same template
  // with other data. An absent list and an empty one must both drop the category section.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    TreeQuery q;
    q.CategoryIds = c.categories;
    q.Status = c.status;
    auto [sql, err] = t->Exec(kTree, q);
    ASSERT_FALSE(err) << err.Message();
    // Adds the newline that follows the final end marker in kTree.
    EXPECT_EQ(sql, c.want + "\n");
  }
}

TEST(Templates, ExecutionCases) {
  auto t = newTemplates();
  Data d;
  d.Ints = {3, -4, 5};
  d.SmallInts = {1, 2};
  d.Texts = {"a", "it's"};
  // Becomes a reference to 7, so deref yields 7 and an if on it holds. NullPtr and Inner stay
  // null, which is why the four-way if case prints only "pt".
  d.Ptr = 7;
  struct Case {
    std::string templ;
    std::string want;  // empty with fails set: an execution error
    bool fails = false;
  } cases[] = {
      {"{{ values_int64 .Ints }}", "(3, -4, 5)"},
      {"{{ values_int .SmallInts }}", "(1, 2)"},
      {"{{ values_int64 .Inner.CategoryIds }}", "", true},  // nil inner record
      {"{{ values_bool .Flag }}", "0"},
      {"{{ values_bool true }}", "1"},
      {"{{ values_string .Texts }}", "('a', 'it''s')"},
      {"{{ deref .Ptr }}", "7"},
      {"{{ deref .Seven }}", "7"},
      {"{{ deref .NullPtr }}", "", true},
      {"{{ .Seven }}|{{ .Zero }}|{{ .Flag }}", "7|0|false"},
      {"{{ .Ints | values_int64 }}", "(3, -4, 5)"},
      {"x {{ values_int64 (.Ints) }}", "x (3, -4, 5)"},
      {"{{if .Zero}}a{{else}}b{{end}}{{if .Seven}}c{{end}}", "bc"},
      {"{{if .Ptr}}p{{end}}{{if .NullPtr}}n{{end}}{{if .Texts}}t{{end}}{{if .Inner}}i{{end}}", "pt"},
      {"a  \n {{- .Seven -}} \n  b", "a7b"},
      {"{{ .Missing }}", "", true},
      {"{{ values_int64 .Flag }}", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.templ);
    auto [sql, err] = t->Exec(c.templ, d);
    if (c.fails) {
      EXPECT_TRUE(err);
      // A failed execution must return no partial SQL.
      EXPECT_EQ(sql, "");
    } else {
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(sql, c.want);
    }
  }
}

TEST(Templates, ListFunctionEdges) {
  auto t = newTemplates();
  Lists l;
  // In order, the three calls give "()", "('')" and "()".
  auto [a, e1] = t->Exec("{{ values_int64 .Empty }}{{ values_string .OneEmptyText }}{{ values_string .NoTexts }}", l);
  ASSERT_FALSE(e1) << e1.Message();
  EXPECT_EQ(a, "()('')()");
}

TEST(Templates, ParseErrorsAreNotCached) {
  auto t = newTemplates();
  for (const char* bad : {"SELECT {{ .X", "{{ if .X }}open", "{{ end }}", "{{ nosuch .X }}", "{{ }}"}) {
    SCOPED_TRACE(bad);
    // The second round would expose a failure stored by the first.
    for (int round = 0; round < 2; ++round) {
      auto [tp, err] = t->Get(bad);
      EXPECT_TRUE(err);
      EXPECT_EQ(tp, nullptr);
      EXPECT_FALSE(t->Cached(bad));
    }
    auto [sql, err] = t->Exec(bad, Data{});
    EXPECT_TRUE(err);
    EXPECT_EQ(sql, "");
  }
  EXPECT_EQ(t->Len(), 0u);
}

// Found by fuzzing: deep nesting ran the stack out, and each action counted
// lines from the start of the text.
TEST(Templates, NestingDepthAndLineNumbers) {
  auto t = newTemplates();
  // For n = 2 this builds "{{ ((.Seven)) }}".
  auto parens = [](int n) { return "{{ " + std::string(n, '(') + ".Seven" + std::string(n, ')') + " }}"; };
  // Builds n nested sections around a single x, which prints only if every condition holds.
  auto ifs = [](int n) {
    std::string s;
    for (int k = 0; k < n; ++k) s += "{{ if .Seven }}";
    s += "x";
    for (int k = 0; k < n; ++k) s += "{{ end }}";
    return s;
  };
  // 100 levels is the deepest nesting accepted, for parentheses and for sections alike.
  EXPECT_EQ(t->Exec(parens(100), Data{}).value, "7");
  EXPECT_EQ(t->Exec(ifs(100), Data{}).value, "x");
  // 101 is the first depth refused; 100000 shows that the limit takes effect before the stack runs
  // out.
  for (const std::string& deep : {parens(101), parens(100000), ifs(101), ifs(100000)}) {
    auto [sql, err] = t->Exec(deep, Data{});
    EXPECT_NE(err.Message().find("max expression depth exceeded"), std::string::npos) << err.Message();
    EXPECT_EQ(sql, "");
  }
  auto [sql, err] = t->Exec("a\n{{ .Seven }}\n\nb {{ .Zero }}\n{{ nosuch }}", Data{});
  EXPECT_NE(err.Message().find(":5: function \"nosuch\" not defined"), std::string::npos) << err.Message();
}

TEST(Templates, SizesAndLeastRecentlyUsedOrder) {
  EXPECT_EQ(Templates::New(-1).err.Message(), "must provide a positive size");
  EXPECT_EQ(Templates::New(-1).value, nullptr);

  auto big = newTemplates(0);
  // 1030 texts in 1024 places evict the six oldest, t0 to t5, so t6 is the oldest one left.
  for (int k = 0; k < 1030; ++k) ASSERT_FALSE(big->Get("t" + std::to_string(k)).err);
  EXPECT_EQ(big->Len(), 1024u);
  EXPECT_FALSE(big->Cached("t5"));
  EXPECT_TRUE(big->Cached("t6"));

  auto t = newTemplates(2);
  auto a1 = t->Get("A").value;
  ASSERT_FALSE(t->Get("B").err);
  // Reading A again makes B the least recently used, so adding C evicts B.
  auto a2 = t->Get("A").value;
  EXPECT_EQ(a1, a2);  // a hit, not a re-parse
  ASSERT_FALSE(t->Get("C").err);
  EXPECT_TRUE(t->Cached("A"));
  EXPECT_FALSE(t->Cached("B"));
  EXPECT_TRUE(t->Cached("C"));
}

TEST(Templates, ConcurrentUse) {
  auto t = newTemplates(4);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int n = 0; n < 4; ++n) {
    // n is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, n] {
      TreeQuery q;
      q.Status = "s";
      for (int k = 0; k < 200; ++k) {
        // Yields six different texts for a cache of four, so the threads keep evicting one
        // another's entries. Each starts at a different offset n.
        std::string templ = "x{{ if .Status }}" + std::to_string((k + n) % 6) + "{{ end }}";
        auto [sql, err] = t->Exec(templ, q);
        if (err || sql != "x" + std::to_string((k + n) % 6)) ++failures;
      }
    });
  }
  // All threads must finish before the failure count and the cache length are read.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(t->Len(), 4u);
}

}  // namespace
}  // namespace sqltempl
