// SQL templates: the input is the template text, parsed through a small
// cache (so eviction runs too) and executed against a record with every kind
// of field a template may reach.
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "library/sqltempl/sqltempl.hpp"

namespace {

struct Inner {
  // Engaged and empty optionals sit side by side, so a template can meet a list that is present
  // and one that is absent, here and in CategoryIds.
  std::optional<std::vector<int64_t>> ProjectIds = std::vector<int64_t>{1, 2};
  std::optional<std::vector<int64_t>> CategoryIds;
  std::optional<int64_t> UserId = 7;
  std::string Status = "published";
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v(fields::Info{"ProjectIds", "ProjectIds", "project_ids"}, self.ProjectIds);
    v(fields::Info{"CategoryIds", "CategoryIds", "category_ids"}, self.CategoryIds);
    v(fields::Info{"UserId", "UserId", "user_id"}, self.UserId);
    v(fields::Info{"Status", "Status", "article_status"}, self.Status);
  }
};

struct Data {
  std::vector<int64_t> Ints{3, -4, 5};
  std::vector<int32_t> SmallInts{1, 2};
  // The quote and the empty string are there for text values that need care when they end up in
  // SQL.
  std::vector<std::string> Texts{"a", "it's", ""};
  bool Flag = true;
  int64_t Zero = 0;
  int64_t Seven = 7;
  std::optional<int64_t> Ptr = 7;
  std::optional<int64_t> NullPtr;
  // The member takes the name of its type, so from here on the type has to be written as struct
  // Inner.
  std::shared_ptr<Inner> Inner = std::make_shared<struct Inner>();
  std::shared_ptr<struct Inner> NullInner;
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
    v(fields::Info{"NullInner"}, self.NullInner);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built once per process, so templates cached for earlier inputs are still there for later ones;
  // with a fresh cache per input, a single text could never push another out.
  static auto templates = [] {
    auto [t, err] = sqltempl::Templates::New(4);
    if (err) std::abort();
    return t;
  }();
  // Const and shared by all runs, so a difference between two results cannot come from changed
  // data.
  static const Data record;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)templates->Exec(text, record);
  // Cached or not, a second run gives the same answer.
  auto a = templates->Exec(text, record);
  auto b = templates->Exec(text, record);
  // Errors are compared only by presence, not by message. A template that fails is fine as long as
  // it fails both times and leaves the same value.
  if (a.value != b.value || bool(a.err) != bool(b.err)) std::abort();
  return 0;
}
