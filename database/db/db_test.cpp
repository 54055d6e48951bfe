/*
 * Exercises the mapping layer without a server: named parameters are rewritten and bound to text,
 * cells and timestamps are parsed back, and rows held in memory fill records. Rec is the record
 * for both directions, and memResult supplies the rows. The last test covers callback names and a
 * registry lookup that finds nothing.
 */
#include "database/db/db.hpp"

#include <gtest/gtest.h>

namespace db {
namespace {

// The fields cover the cases that bind or scan differently: wide and narrow integers, optionals, a
// list, a nested type and two fields on one column.
struct Rec {
  int64_t Id = 0;
  std::optional<int64_t> ParentId;
  std::string Title;
  int8_t Level = 0;
  std::optional<std::vector<int64_t>> Tags;
  std::vector<Rec> Children;  // no scalar form: never bound or filled
  std::string Raw;

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v(fields::Named("Id", "id"), self.Id);
    v(fields::Named("ParentId", "parent_id"), self.ParentId);
    v(fields::Named("Title", "title"), self.Title);
    v(fields::Named("Level", "access_level"), self.Level);
    v(fields::Named("Tags", "tag_ids"), self.Tags);
    v(fields::Named("Children", "children"), self.Children);
    v(fields::Info{"Raw", "", "title"}, self.Raw);  // shares a column: visited last, receives it
  }
};

// Each occurrence of a name gets its own number, so :id used twice becomes $1 and $2 with id
// listed twice. A doubled colon shrinks to one, even inside quotes, and a colon with no name after
// it stays as it is.
TEST(Named, Rewrite) {
  struct Case {
    std::string in, sql;
    std::vector<std::string> names;
  } cases[] = {
      {"SELECT 1", "SELECT 1", {}},
      {"WHERE id = :id AND x = :id", "WHERE id = $1 AND x = $2", {"id", "id"}},
      {"VALUES (:a,:b_2,:c.d)", "VALUES ($1,$2,$3)", {"a", "b_2", "c.d"}},
      {"SELECT '10::00', x::text", "SELECT '10:00', x:text", {}},
      {"a : b :", "a : b :", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto q = Rewrite(c.in);
    EXPECT_EQ(q.sql, c.sql);
    EXPECT_EQ(q.names, c.names);
  }
}

TEST(Named, BindFromRecordAndMap) {
  Rec r;
  r.Id = 7;
  r.Title = "t";
  r.Raw = "raw";
  r.Level = 2;
  r.Tags = std::vector<int64_t>{1, -2};
  // Parameters follow the order of the names, not of the fields, and a repeated name is bound
  // again.
  auto [p, err] = BindNamed({"id", "parent_id", "title", "access_level", "tag_ids", "id"}, r);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(p.size(), 6u);
  EXPECT_EQ(p[0].text, "7");
  EXPECT_EQ(p[0].type, oid::Int8);
  // An absent value still carries its column's type.
  EXPECT_TRUE(p[1].null);
  EXPECT_EQ(p[1].type, oid::Int8);
  // Title holds "t", but Raw is visited later under the same column and wins.
  EXPECT_EQ(p[2].text, "raw");
  EXPECT_EQ(p[3].text, "2");
  EXPECT_EQ(p[4].text, "{1,-2}");
  EXPECT_EQ(p[5].text, "7");

  EXPECT_TRUE(BindNamed({"children"}, r).err);  // a column without a scalar form
  EXPECT_TRUE(BindNamed({"nope"}, r).err);

  // The map lists id first while the names ask for article_id first, which shows that lookup goes
  // by name.
  NamedArgs m{{"id", Arg(int64_t{3})}, {"article_id", Arg(std::optional<int64_t>{})}};
  auto [q, e2] = BindNamed({"article_id", "id"}, m);
  ASSERT_FALSE(e2);
  EXPECT_TRUE(q[0].null);
  EXPECT_EQ(q[1].text, "3");
  EXPECT_EQ(BindNamed({"text"}, m).err.Message(), "could not find name text in the argument");
}

// The fraction is scaled to microseconds, so .5 means 500000. Offsets are taken off to reach UTC:
// 10:08:09.5+03 and 01:38:09.5-05:30 are both 07:08:09.5. The last case lies one microsecond
// before the epoch and must give -1, not 0.
TEST(Values, TimestampForms) {
  struct Case {
    std::string text;
    int64_t micros;
  } cases[] = {
      {"1970-01-01 00:00:00", 0},
      {"2024-03-05 07:08:09.123456", 1709622489123456},
      {"2024-03-05 07:08:09.5", 1709622489500000},
      {"2024-03-05 10:08:09.5+03", 1709622489500000},
      {"2024-03-05 01:38:09.5-05:30", 1709622489500000},
      {"1969-12-31 23:59:59.999999", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    fields::Timestamp t;
    ASSERT_FALSE(ParseTimestamp(c.text, t));
    EXPECT_EQ(t.UnixMicro(), c.micros);
    fields::Timestamp back;
    // Formatting and parsing again must lose nothing, down to the microsecond.
    ASSERT_FALSE(ParseTimestamp(FormatTimestamp(t), back));
    EXPECT_EQ(back, t);
  }
  fields::Timestamp t;
  // Covers empty text, a value with no finite time, month 13, a T separator and trailing
  // characters.
  for (const char* bad : {"", "infinity", "2024-13-01 00:00:00", "2024-01-01T00:00:00", "2024-01-01 00:00:00x"}) {
    EXPECT_TRUE(ParseTimestamp(bad, t)) << bad;
  }
}

TEST(Values, ScanCells) {
  auto cell = [](std::string_view text, Oid type = oid::Unknown) { return Cell{text, false, type, "c"}; };
  Cell null{"", true, oid::Unknown, "c"};

  int64_t i = 0;
  EXPECT_FALSE(Scan(cell("-42"), i));
  EXPECT_EQ(i, -42);
  EXPECT_TRUE(Scan(cell("4x"), i));
  // A plain integer cannot hold null, so this is an error; the optional destinations below accept
  // it.
  EXPECT_TRUE(Scan(null, i));
  int8_t small = 0;
  // 300 is outside the int8_t range of -128 to 127 and must be refused, not wrapped.
  EXPECT_TRUE(Scan(cell("300"), small));

  bool b = false;
  EXPECT_FALSE(Scan(cell("t"), b));
  EXPECT_TRUE(b);

  std::string s;
  EXPECT_FALSE(Scan(cell("\\x00ff41", oid::Bytea), s));
  // The length is given because the text starts with a zero byte, and the literal is split so that
  // A is not read as part of the hex escape.
  EXPECT_EQ(s, std::string("\0\xff" "A", 3));
  EXPECT_FALSE(Scan(cell("{\"a\": 1}"), s));
  EXPECT_EQ(s, "{\"a\": 1}");

  // Starts with a value, so the null scan has to clear it. An empty array must then give a present
  // but empty list, not an absent one.
  std::optional<std::vector<int64_t>> list = std::vector<int64_t>{9};
  EXPECT_FALSE(Scan(null, list));
  EXPECT_FALSE(list.has_value());
  EXPECT_FALSE(Scan(cell("{}"), list));
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty());
  EXPECT_FALSE(Scan(cell("{1,-2,3}"), list));
  EXPECT_EQ(*list, (std::vector<int64_t>{1, -2, 3}));
  // The list's elements are plain integers, so a NULL among them has nowhere to go.
  EXPECT_TRUE(Scan(cell("{1,NULL}"), list));

  std::optional<std::string> os = "x";
  EXPECT_FALSE(Scan(null, os));
  EXPECT_FALSE(os.has_value());
}

// A result in memory, to fill records without a server.
class memResult : public ResultSet {
 public:
  std::vector<std::string> cols;
  std::vector<std::vector<std::optional<std::string>>> rows;
  int Rows() const override { return static_cast<int>(rows.size()); }
  int Columns() const override { return static_cast<int>(cols.size()); }
  std::string_view ColumnName(int c) const override { return cols[c]; }
  // The cell views the string stored in rows, so the result must stay alive and unchanged while
  // cells are in use. There is no bounds check: each row needs an entry for every column.
  Cell At(int r, int c) const override {
    const auto& v = rows[r][c];
    return Cell{v ? std::string_view(*v) : std::string_view(), !v, oid::Unknown, cols[c]};
  }
  int64_t Affected() const override { return 0; }
};

TEST(Rows, FillRecordsByColumnName) {
  auto rs = std::make_shared<memResult>();
  // "unknown" matches no field and "children" matches one without a scalar form; filling a record
  // skips both without an error, whereas binding children fails.
  rs->cols = {"id", "unknown", "title", "tag_ids", "children"};
  rs->rows = {{"1", "x", "first", std::nullopt, "zzz"}, {"2", "y", "second", "{4}", "zzz"}};
  Rows rows(rs);
  std::vector<Rec> got;
  while (rows.Next()) {
    Rec r;
    r.ParentId = 5;  // no column: left alone
    ASSERT_FALSE(rows.Scan(r));
    got.push_back(r);
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Id, 1);
  EXPECT_EQ(got[0].Raw, "first");
  EXPECT_EQ(got[0].Title, "");  // the later field with the column took it
  EXPECT_EQ(got[0].ParentId, 5);
  EXPECT_FALSE(got[0].Tags.has_value());
  EXPECT_EQ(got[1].Tags, (std::vector<int64_t>{4}));

  int64_t one = 0;
  // A second cursor on the same shared result starts again before the first row.
  Rows again(rs);
  ASSERT_TRUE(again.Next());
  EXPECT_TRUE(again.Scan(one));  // five columns into one value
  int64_t id;
  std::string u, t, tags, ch;
  std::optional<std::string> tagText;
  // Values are filled by position, one for each of the five columns; the null in the fourth needs
  // an optional.
  EXPECT_FALSE(again.ScanValues(id, u, t, tagText, ch));
  EXPECT_EQ(id, 1);
  EXPECT_FALSE(tagText.has_value());
}

TEST(Registry, FuncNameIsStableAndReadable) {
  TxFunc f = [](Tx&) -> errs::Error { return {}; };
  // A copy holds the same callable type, and the name is derived from that type alone.
  TxFunc g = f;
  EXPECT_EQ(FuncName(f), FuncName(g));
  EXPECT_NE(FuncName(f).find("lambda"), std::string::npos) << FuncName(f);
  EXPECT_EQ(FuncName(TxFunc{}), "<nil>");
  EXPECT_FALSE(GetNew("no-such-type"));
}

}  // namespace
}  // namespace db
