/*
 * Pins the exact JSON bytes that the schema records encode to, the rules by which they decode, and
 * the behaviour of timestamps, domain errors and response envelopes. Most tests walk a table of
 * cases, each run under SCOPED_TRACE so that a failure says which case broke. Encoded output is
 * compared as whole strings, so a changed key order, a key newly omitted or a null in place of []
 * fails a test. fullArticle supplies a filled record to the encoding and round-trip tests, and
 * mustDecode turns a body into a record for the decoding ones.
 */
#include "schema/schema.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>

namespace schema {
namespace {

using fields::Timestamp;

// Checks with EXPECT because ASSERT returns without a value and cannot be used in a function that
// returns T. After a failed decode the test therefore goes on with whatever v holds.
template <class T>
T mustDecode(std::string_view text) {
  T v{};
  auto err = json::Unmarshal(text, v);
  EXPECT_FALSE(err) << text << ": " << err.Message();
  return v;
}

// The times all differ, so a value written under the wrong time key changes the expected bytes.
Article fullArticle() {
  Article a;
  a.Id = 7;
  a.ParentId = 3;
  a.Status = "published";
  a.Title = "Title";
  a.Content.Text = "body";
  Attachment at;
  at.Id = 1;
  at.ArticleId = 7;
  at.Type = "image";
  at.Name = "a.png";
  at.Description = "d";
  at.Path = "/p/a.png";
  at.Size = 10;
  // ImageHeight stays unset, so the full encoding also shows a null next to a filled ImageWidth.
  at.ImageWidth = 640;
  at.CreatedAt = Timestamp::FromUnixMilli(1000);
  a.Content.Attachments = std::vector<Attachment>{at};
  QuickReply q;
  q.Id = 4;
  q.ArticleId = 7;
  q.Text = "hi";
  q.CreatedAt = Timestamp::FromUnixMilli(2000);
  q.UpdatedAt = Timestamp::FromUnixMilli(3000);
  q.CreatorId = 9;
  a.QuickReplies = std::vector<QuickReply>{q};
  a.AccessLevel = AccessLevelRoles;
  // The field is AccessRolesIds but its JSON key is AccessRoleIds; the expected bytes and the
  // decode cases hold to the key.
  a.AccessRolesIds = std::vector<int64_t>{5, 6};
  a.ProjectIds = std::vector<int64_t>{1};
  a.ProjectId = 1;
  a.CategoryIds = std::vector<int64_t>{2};
  a.TagIds = std::vector<int64_t>{8};
  a.CreatedAt = Timestamp::FromUnixMilli(1500);
  a.UpdatedAt = Timestamp::FromUnixMilli(2500);
  a.CreatorId = 11;
  a.EditorId = 12;
  return a;
}

// Key order, omitted keys and nulls of every record, as exact bytes.
TEST(RecordJSON, EncodedBytes) {
  auto leaf = std::make_shared<ArticlesTreeNode>();
  leaf->Id = 2;
  leaf->ParentId = 1;
  leaf->ProjectId = 1;
  leaf->Title = "B";
  // Present but empty, so the leaf encodes "ChildPages":[] where an untouched node encodes null.
  leaf->ChildPages.emplace();
  auto root = std::make_shared<ArticlesTreeNode>();
  root->Id = 1;
  root->ProjectId = 1;
  root->Title = "A";
  root->Status = "published";
  root->ChildPages = std::vector<std::shared_ptr<ArticlesTreeNode>>{leaf};

  struct Case {
    const char* name;
    // Encoding waits until the loop calls it, so it runs under the trace of its case. Some cases
    // capture leaf and root by reference, so both must outlive the table.
    std::function<std::string()> encode;
    const char* want;
  };
  const Case cases[] = {
      {"article empty", [] { return json::Marshal(Article{}); },
       R"({"Status":"","Title":"","Content":{"Text":"","Attachments":null},"QuickReplies":null,"AccessLevel":0,)"
       R"("ProjectIds":null,"ProjectId":0,"EditorId":null})"},
      {"article full", [] { return json::Marshal(fullArticle()); },
       R"({"Id":7,"ParentId":3,"Status":"published","Title":"Title","Content":{"Text":"body","Attachments":[)"
       R"({"Id":1,"ArticleId":7,"Type":"image","Name":"a.png","Description":"d","Path":"/p/a.png","Size":10,)"
       R"("ImageWidth":640,"ImageHeight":null,"CreatedAt":1000}]},"QuickReplies":[{"Id":4,"ArticleId":7,"Text":"hi",)"
       R"("CreatedAt":2000,"UpdatedAt":3000,"CreatorId":9}],"AccessLevel":2,"AccessRoleIds":[5,6],"ProjectIds":[1],)"
       R"("ProjectId":1,"CategoryIds":[2],"TagIds":[8],"CreatedAt":1500,"UpdatedAt":2500,"CreatorId":11,"EditorId":12})"},
      {"article empty lists",
       [] {
         Article a;
         a.ParentId = 0;  // present, so written even though it is 0
         // The six empty lists split two ways: AccessRolesIds, CategoryIds and TagIds vanish from
         // the output, while ProjectIds, QuickReplies and Attachments are written as [].
         a.AccessRolesIds.emplace();
         a.ProjectIds.emplace();
         a.CategoryIds.emplace();
         a.TagIds.emplace();
         a.QuickReplies.emplace();
         a.Content.Attachments.emplace();
         // A present time at the epoch is written as 0, while UpdatedAt, left unset, has no key at
         // all.
         a.CreatedAt = Timestamp{};
         return json::Marshal(a);
       },
       R"({"ParentId":0,"Status":"","Title":"","Content":{"Text":"","Attachments":[]},"QuickReplies":[],)"
       R"("AccessLevel":0,"ProjectIds":[],"ProjectId":0,"CreatedAt":0,"EditorId":null})"},
      {"article input empty", [] { return json::Marshal(ArticleInput{}); },
       R"({"Title":"","Content":"","AccessLevel":0,"ProjectIds":null,"ProjectId":0,"EditorId":null,"Status":""})"},
      {"article input full",
       [] {
         ArticleInput in;
         in.Id = 1;
         in.ParentId = 2;
         in.Title = "t";
         in.Content = "c";
         // Lies outside the named levels 0 to 2 and must still be written unchanged, sign
         // included.
         in.AccessLevel = -3;
         in.AccessRolesIds = std::vector<int64_t>{4};
         in.ProjectIds = std::vector<int64_t>{5};
         in.ProjectId = 5;
         in.CategoryIds = std::vector<int64_t>{6};
         in.TagIds = std::vector<int64_t>{7};
         in.CreatorId = 8;
         in.EditorId = 9;
         in.Status = "draft";
         return json::Marshal(in);
       },
       R"({"Id":1,"ParentId":2,"Title":"t","Content":"c","AccessLevel":-3,"AccessRoleIds":[4],"ProjectIds":[5],)"
       R"("ProjectId":5,"CategoryIds":[6],"TagIds":[7],"CreatorId":8,"EditorId":9,"Status":"draft"})"},
      {"attachment empty never omits", [] { return json::Marshal(Attachment{}); },
       R"({"Id":0,"ArticleId":0,"Type":"","Name":"","Description":"","Path":"","Size":0,"ImageWidth":null,)"
       R"("ImageHeight":null,"CreatedAt":0})"},
      {"quick reply without times", [] { return json::Marshal(QuickReply{}); }, R"({"ArticleId":null,"Text":""})"},
      {"quick reply input",
       [] {
         QuickReplyInput in;
         in.Id = 3;
         in.ArticleId = 5;
         in.Text = "x";
         return json::Marshal(in);
       },
       R"({"Id":3,"ArticleId":5,"Text":"x"})"},
      {"tree node absent children", [] { return json::Marshal(ArticlesTreeNode{}); },
       R"({"ProjectId":0,"Title":"","Status":"","ChildPages":null})"},
      {"tree with empty and nested children", [&] { return json::Marshal(root); },
       R"({"Id":1,"ProjectId":1,"Title":"A","Status":"published","ChildPages":[{"Id":2,"ParentId":1,"ProjectId":1,)"
       R"("Title":"B","Status":"","ChildPages":[]}]})"},
      {"project tree",
       [&] {
         // One expected string covers two states: the tree is encoded without articles, then with
         // leaf, and the two outputs are joined. Articles needs no emplace and is [] when empty,
         // never null.
         ProjectArticlesTree t;
         t.ProjectId = 2;
         auto empty = json::Marshal(t);
         t.Articles.push_back(leaf);
         return empty + json::Marshal(t);
       },
       R"({"ProjectId":2,"Articles":[]}{"ProjectId":2,"Articles":[{"Id":2,"ParentId":1,"ProjectId":1,"Title":"B",)"
       R"("Status":"","ChildPages":[]}]})"},
      {"tree query", [] { return json::Marshal(ArticleTreeQuery{}); }, R"({"ProjectIds":null,"Status":""})"},
      {"import row", [] { return json::Marshal(ArticleImportRow{}); },
       R"({"ProjectId":0,"ArticleId":0,"Title":"","Text":"","CreatorId":0})"},
      {"migration",
       [] {
         Migration m;
         m.Id = 1;
         m.Filename = "1.sql";
         m.AppliedAt = Timestamp::FromUnixMilli(5);
         return json::Marshal(m);
       },
       R"({"Id":1,"Filename":"1.sql","AppliedAt":5})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.encode(), c.want);
  }
}

// Everything the API writes reads back to the same bytes.
TEST(RecordJSON, RoundTrip) {
  std::string once = json::Marshal(fullArticle());
  EXPECT_EQ(json::Marshal(mustDecode<Article>(once)), once);

  // The two children differ in ChildPages, [] against null, and decoding must keep them apart for
  // the bytes to match.
  std::string tree =
      R"({"Id":1,"ProjectId":1,"Title":"A","Status":"","ChildPages":[{"Id":2,"ParentId":1,"ProjectId":1,)"
      R"("Title":"B","Status":"","ChildPages":[]},{"Id":3,"ParentId":1,"ProjectId":2,"Title":"C","Status":"",)"
      R"("ChildPages":null}]})";
  EXPECT_EQ(json::Marshal(mustDecode<ArticlesTreeNode>(tree)), tree);
}

// Key matching and null handling of request bodies.
TEST(RecordJSON, DecodeRules) {
  struct Case {
    const char* name;
    const char* body;
    std::function<void(const ArticleInput&)> check;
  };
  // Keys match without regard to letter case, but an exact key beats a folded one wherever it
  // stands in the body: {"projectid":2,"ProjectId":1} and {"ProjectId":1,"PROJECTID":2} both give
  // 1. Among folded keys alone the last one wins, so 1 followed by 2 gives 2.
  const Case cases[] = {
      {"other letter case", R"({"projectid":5,"TITLE":"t","accessroleids":[1]})",
       [](const ArticleInput& in) {
         EXPECT_EQ(in.ProjectId, 5);
         EXPECT_EQ(in.Title, "t");
         EXPECT_EQ(in.AccessRolesIds, std::vector<int64_t>{1});
       }},
      {"exact key wins, after", R"({"projectid":2,"ProjectId":1})",
       [](const ArticleInput& in) { EXPECT_EQ(in.ProjectId, 1); }},
      {"exact key wins, before", R"({"ProjectId":1,"PROJECTID":2})",
       [](const ArticleInput& in) { EXPECT_EQ(in.ProjectId, 1); }},
      {"last folded key wins", R"({"projectid":1,"PROJECTID":2})",
       [](const ArticleInput& in) { EXPECT_EQ(in.ProjectId, 2); }},
      {"field name is not the key", R"({"AccessRolesIds":[1]})",
       [](const ArticleInput& in) { EXPECT_FALSE(in.AccessRolesIds); }},
      {"ProjectId does not take ProjectIds", R"({"ProjectIds":[3]})",
       [](const ArticleInput& in) {
         // 0 is the initial value, which shows that the longer key filled only its own field.
         EXPECT_EQ(in.ProjectId, 0);
         EXPECT_EQ(in.ProjectIds, std::vector<int64_t>{3});
       }},
      {"unknown keys ignored", R"({"Nope":{"x":[1,2]},"Title":"t"})",
       [](const ArticleInput& in) { EXPECT_EQ(in.Title, "t"); }},
      {"empty list stays present", R"({"CategoryIds":[],"TagIds":null})",
       [](const ArticleInput& in) {
         // ASSERT leaves just this lambda, before the next line would dereference an absent list;
         // the loop goes on with the next case.
         ASSERT_TRUE(in.CategoryIds);
         EXPECT_TRUE(in.CategoryIds->empty());
         EXPECT_FALSE(in.TagIds);
       }},
      {"missing keys keep empty values", R"({})",
       [](const ArticleInput& in) {
         EXPECT_EQ(in.Id, 0);
         EXPECT_FALSE(in.ParentId);
         EXPECT_FALSE(in.ProjectIds);
         EXPECT_FALSE(in.EditorId);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case decodes into a fresh input, so no value carries over from the case before.
    c.check(mustDecode<ArticleInput>(c.body));
  }

  // null clears optionals and lists but leaves numbers and texts as they were.
  ArticleInput in;
  // The fields are filled first because on a fresh record a null that clears and a null that does
  // nothing would look the same.
  in.Id = 4;
  in.Title = "keep";
  in.AccessLevel = 2;
  in.ParentId = 1;
  in.EditorId = 2;
  in.ProjectIds = std::vector<int64_t>{1};
  ASSERT_FALSE(json::Unmarshal(
      R"({"Id":null,"Title":null,"AccessLevel":null,"ParentId":null,"EditorId":null,"ProjectIds":null})", in));
  EXPECT_EQ(in.Id, 4);
  EXPECT_EQ(in.Title, "keep");
  EXPECT_EQ(in.AccessLevel, 2);
  EXPECT_FALSE(in.ParentId);
  EXPECT_FALSE(in.EditorId);
  EXPECT_FALSE(in.ProjectIds);

  // Nested records and lists of records decode with the same rules.
  auto a = mustDecode<Article>(
      R"({"content":{"text":"x","attachments":[{"id":1,"imagewidth":null}]},"quickReplies":[{"Id":2,"ArticleID":3}]})");
  // The body varies the letter case at every depth (content, imagewidth, ArticleID), so folding
  // has to work inside nested records and list elements too.
  EXPECT_EQ(a.Content.Text, "x");
  ASSERT_TRUE(a.Content.Attachments);
  ASSERT_EQ(a.Content.Attachments->size(), 1u);
  EXPECT_EQ((*a.Content.Attachments)[0].Id, 1);
  EXPECT_FALSE((*a.Content.Attachments)[0].ImageWidth);
  ASSERT_TRUE(a.QuickReplies);
  EXPECT_EQ((*a.QuickReplies)[0].ArticleId, 3);
}

TEST(RecordJSON, WrongTypesFailTheBody) {
  // Covers wrong token types, a fraction for an integer, one bad element in a list, an integer one
  // past the int64_t maximum (2^63), a root that is not an object, an unclosed object and an empty
  // body. null is not among them, since DecodeRules shows that it is accepted.
  const char* bodies[] = {
      R"({"Title":5})",          R"({"ProjectId":"5"})",     R"({"ProjectId":1.5})",
      R"({"ProjectIds":[1,"2"]})", R"({"ParentId":true})",  R"({"ProjectIds":{}})",
      R"({"Id":9223372036854775808})", R"([])",             R"({"Title":"t")",
      "",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    ArticleInput in;
    // An error converts to true when it is set, so this expects the decode to fail.
    EXPECT_TRUE(json::Unmarshal(body, in));
  }
}

TEST(RecordJSON, AccessLevelRange) {
  struct Case {
    const char* value;
    bool ok;
    int want;
  };
  // AccessLevel is an int8_t, so 127 and -128 are the last values that fit. The values just beyond
  // must be refused, not wrapped: cut to eight bits, 128 would turn into -128 and 300 into 44.
  const Case cases[] = {
      {"2", true, AccessLevelRoles}, {"127", true, 127}, {"-128", true, -128}, {"128", false, 0},
      {"-129", false, 0},            {"300", false, 0},  {"2.5", false, 0},    {"\"2\"", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ArticleInput in;
    auto err = json::Unmarshal(std::string(R"({"Title":"t","AccessLevel":)") + c.value + "}", in);
    EXPECT_EQ(!err, c.ok);
    // What a refused value leaves in AccessLevel is not pinned, so want counts only for accepted
    // ones.
    if (c.ok) {
      EXPECT_EQ(in.AccessLevel, c.want);
    }
  }
}

TEST(TimestampJSON, Forms) {
  // Reading: an integer token is milliseconds, anything else the epoch.
  struct Case {
    // Pasted into the body as it stands, so a JSON string has to bring its own quotes.
    const char* token;
    int64_t wantMs;
  };
  // The form of the token decides, not its value: 1e3 equals 1000 but is not written as an
  // integer, so it reads as 0. An integer too large for int64_t also gives the epoch here, where
  // the same number fails the body for an Id.
  const Case cases[] = {
      {"1500", 1500},  {"-1", -1}, {"0", 0}, {"\"1500\"", 0}, {"\"2024-01-01T00:00:00Z\"", 0}, {"1.5", 0},
      {"1e3", 0},      {"true", 0}, {"null", 0}, {"9223372036854775808", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    Attachment at;
    // Starting from 77 proves that a bad token or null overwrites the time with the epoch; a field
    // left alone would still read 77.
    at.CreatedAt = Timestamp::FromUnixMilli(77);
    auto err = json::Unmarshal(std::string(R"({"CreatedAt":)") + c.token + "}", at);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(at.CreatedAt.UnixMilli(), c.wantMs);
  }

  // An optional time: null is absent, a bad token present at the epoch.
  auto q = mustDecode<QuickReply>(R"({"CreatedAt":null,"UpdatedAt":"yesterday"})");
  EXPECT_FALSE(q.CreatedAt);
  ASSERT_TRUE(q.UpdatedAt);
  // The difference survives encoding: the absent CreatedAt has no key, while the bad UpdatedAt is
  // written as 0.
  EXPECT_EQ(json::Marshal(q), R"({"ArticleId":null,"Text":"","UpdatedAt":0})");

  // Writing drops the part below a millisecond, rounding down.
  EXPECT_EQ(json::Marshal(Timestamp::FromUnixMilli(1500)), "1500");
  // 1500999 microseconds are 1500.999 ms, which must not round up to 1501.
  EXPECT_EQ(json::Marshal(Timestamp{Timestamp::TimePoint(std::chrono::microseconds(1500999))}), "1500");
  // Minus one microsecond is -0.001 ms. Rounding down gives -1, where cutting toward zero would
  // give 0.
  EXPECT_EQ(json::Marshal(Timestamp{Timestamp::TimePoint(std::chrono::microseconds(-1))}), "-1");
}

TEST(Timestamp, StringAndToTimeNil) {
  const char* old = std::getenv("TZ");
  // Copied before setenv runs, since that call may invalidate the text getenv pointed to.
  // Afterwards old serves only to tell whether TZ was set.
  std::string saved = old ? old : "";
  setenv("TZ", "UTC", 1);
  // Makes the C library take up the changed TZ; it is called again once the old value is back.
  tzset();
  // The fraction drops its trailing zeros, so 500 ms prints as .5, and a whole second prints none.
  EXPECT_EQ(Timestamp::FromUnixMilli(1500).String(), "1970-01-01 00:00:01.5 +0000 UTC");
  EXPECT_EQ(Timestamp::FromUnixMilli(0).String(), "1970-01-01 00:00:00 +0000 UTC");
  // The checks above are EXPECTs, so a failure still reaches this restore; an ASSERT would leave
  // later tests running in UTC. A variable that was not set is removed, because an empty TZ is not
  // the same as none.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();

  using namespace std::chrono;
  auto zero = ToTimeNil(static_cast<const Timestamp*>(nullptr));
  // The first check fixes the day and the second shows that flooring changes nothing, so together
  // they pin midnight.
  EXPECT_EQ(floor<days>(zero), sys_days{year{1} / January / 1});
  EXPECT_EQ(zero, floor<days>(zero));
  // Both overloads must agree on the value that stands for none.
  EXPECT_EQ(ToTimeNil(std::optional<Timestamp>{}), zero);
  auto t = Timestamp::FromUnixMilli(1500);
  EXPECT_EQ(ToTimeNil(&t), t.t);
  EXPECT_EQ(ToTimeNil(std::optional<Timestamp>(t)), t.t);
}

// Texts are escaped for safe embedding in HTML and JavaScript.
TEST(RecordJSON, Escapes) {
  struct Case {
    // A std::string rather than a char pointer, so that the last case can hold a NUL in the
    // middle; its explicit length 5 counts n, u, l, NUL and x.
    std::string text;
    const char* want;
  };
  const Case cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\x01\x1f", R"("\n\r\t\u0001\u001f")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"Объект é €", "\"Объект é €\""},
      {"bad\xff\xe2\x82!", R"("bad\ufffd\ufffd\ufffd!")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    QuickReplyInput in;
    in.Text = c.text;
    EXPECT_EQ(json::Marshal(in), std::string(R"({"ArticleId":null,"Text":)") + c.want + "}");
  }
  // Escaped input reads back to the original text.
  auto in = mustDecode<QuickReplyInput>(R"({"Text":"\u003c\u2028\"\\\n\u00e9"})");
  EXPECT_EQ(in.Text, "<\xe2\x80\xa8\"\\\n\xc3\xa9");
}

TEST(DomainError, StatusStringAndMapping) {
  struct Case {
    std::string code;
    int status;
  };
  // A code without a status of its own, the empty one included, falls back to 500.
  const Case cases[] = {{"not_found", 404}, {"forbidden", 403}, {"unauthorized", 401},
                        {"invalid", 422},   {"other", 500},     {"", 500}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(Error(c.code, "x").Status(), c.status);
    // The free function and the method must give the same status for a code.
    EXPECT_EQ(errorStatus(c.code), c.status);
  }

  auto invalid = NewInvalidError("no title");
  // Stops the test here if the cast finds no domain error, since the next line dereferences its
  // result.
  ASSERT_TRUE(invalid.As<Error>());
  // String puts the code in front, while Message and %v give the text alone.
  EXPECT_EQ(invalid.As<Error>()->String(), "invalid: no title");
  EXPECT_EQ(invalid.Message(), "no title");
  EXPECT_EQ(strs::Format("%v", invalid), "no title");
  EXPECT_EQ(NewError("not_found", "article %v of %d", "a", 3).Message(), "article a of 3");

  ASSERT_TRUE(ErrNotFound.As<Error>());
  EXPECT_EQ(ErrNotFound.As<Error>()->Code, "not_found");
  EXPECT_EQ(ErrNotFound.Message(), "Объект не найден");

  // Just the bare ErrNoRows and errors that are already domain errors are expected to map. A
  // wrapped ErrNoRows, a foreign error and null all give no error, so a caller has to handle an
  // empty result.
  EXPECT_EQ(NewErrorFromErr(errs::ErrNoRows), ErrNotFound);
  EXPECT_EQ(NewErrorFromErr(invalid), invalid);  // that very object
  EXPECT_FALSE(NewErrorFromErr(errs::New("boom")));
  EXPECT_FALSE(NewErrorFromErr(errs::Wrap(errs::ErrNoRows, "wrapped")));
  EXPECT_FALSE(NewErrorFromErr(nullptr));
}

TEST(Envelope, Bytes) {
  Article a;
  a.Id = 1;
  a.Title = "T";
  // Absent, so it encodes as null under its key, while the empty vector below encodes as [].
  std::optional<std::vector<ProjectArticlesTree>> noTrees;
  std::vector<Article> noArticles;
  int64_t count = 0;

  struct Case {
    const char* name;
    // Already encoded when the table is built, unlike the closures in EncodedBytes, so a crash
    // while encoding would come before any trace is set.
    std::string got;
    const char* want;
  };
  // Two envelope shapes are pinned. NewOKResponse writes just OK and Data, while the other
  // constructors write all four keys, with null or false where nothing is set. A foreign error
  // gives OK false with a null Error, so its text does not reach the client.
  const Case cases[] = {
      {"empty", json::Marshal(NewEmptyResponse()), R"({"OK":true,"Error":null,"Ping":false,"Data":null})"},
      {"error", json::Marshal(NewErrorResponse(NewInvalidError("no title"))),
       R"({"OK":false,"Error":{"Code":"invalid","Text":"no title"},"Ping":false,"Data":null})"},
      {"not found", json::Marshal(NewErrorResponse(ErrNotFound)),
       R"({"OK":false,"Error":{"Code":"not_found","Text":"Объект не найден"},"Ping":false,"Data":null})"},
      {"error that is not a domain error", json::Marshal(NewErrorResponse(errs::New("x"))),
       R"({"OK":false,"Error":null,"Ping":false,"Data":null})"},
      {"ok keyed article", json::Marshal(NewOKResponse(Keyed<Article>{"Article", a})),
       R"({"OK":true,"Data":{"Article":{"Id":1,"Status":"","Title":"T","Content":{"Text":"","Attachments":null},)"
       R"("QuickReplies":null,"AccessLevel":0,"ProjectIds":null,"ProjectId":0,"EditorId":null}}})"},
      {"ok keyed null list", json::Marshal(NewOKResponse(Keyed{"ArticlesTree", noTrees})),
       R"({"OK":true,"Data":{"ArticlesTree":null}})"},
      {"ok keyed empty list", json::Marshal(NewOKResponse(Keyed{"Articles", noArticles})),
       R"({"OK":true,"Data":{"Articles":[]}})"},
      {"ok keyed count", json::Marshal(NewOKResponse(Keyed{"ImportedCount", count})),
       R"({"OK":true,"Data":{"ImportedCount":0}})"},
      {"full response with data", json::Marshal(NewResponse(QuickReplyInput{0, 5, "<t>", std::nullopt})),
       R"({"OK":true,"Error":null,"Ping":false,"Data":{"ArticleId":5,"Text":"\u003ct\u003e"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

}  // namespace
}  // namespace schema
