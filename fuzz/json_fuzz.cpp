// Every record the API decodes from a body, decoded from the input; what
// decodes must survive encoding and decoding again unchanged.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "library/json/json.hpp"
#include "schema/article.hpp"
#include "schema/quick_reply.hpp"

namespace {

// The wrappers the handlers decode (same field tables as theirs).
struct UpdateArticle {
  std::optional<schema::Article> updatedArticle;
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v(fields::Info{"updatedArticle", "updatedArticle", ""}, self.updatedArticle);
  }
};
struct ById {
  int64_t articleId = 0;
  int64_t quickReplyId = 0;
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v(fields::Info{"articleId", "articleId", ""}, self.articleId);
    v(fields::Info{"quickReplyId", "quickReplyId", ""}, self.quickReplyId);
  }
};
struct Import {
  std::vector<std::optional<schema::ArticleImportRow>> articles;
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v(fields::Info{"articles", "articles", ""}, self.articles);
  }
};
struct UpdateQuickReply {
  std::optional<schema::QuickReply> updatedQuickReply;
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v(fields::Info{"updatedQuickReply", "updatedQuickReply", ""}, self.updatedQuickReply);
  }
};

// Compares encodings rather than values, so T needs no operator==. The input text itself is not
// compared, because it may differ from the encoding in spacing or key order. A case passes when
// encoding x, decoding that text into y and encoding y gives the same bytes twice.
template <class T>
void roundTrip(const boost::json::value& j, const char* name) {
  T x{};
  // The same input is tried against ten types, so a refusal by one of them is an ordinary outcome
  // and not a finding.
  if (json::Decode(j, x)) return;
  std::string first = json::Marshal(x);
  T y{};
  // Starts from text, unlike the first decode, so the encoder's output passes through the parser
  // as well. A failure here means the encoder wrote something its own reader refuses.
  if (auto err = json::Unmarshal(first, y)) {
    std::fprintf(stderr, "FINDING: %s: own encoding does not decode: %s\n%s\n", name, err.Message().c_str(),
                 first.c_str());
    std::abort();
  }
  std::string second = json::Marshal(y);
  if (first != second) {
    std::fprintf(stderr, "FINDING: %s: decode(encode(x)) != x\n first: %s\nsecond: %s\n", name, first.c_str(),
                 second.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Parsed once and then handed to each call by const reference, so no type can alter what the
  // next one sees. Input that is not JSON ends the run early.
  auto [j, err] = json::ParseFirst(std::string_view(reinterpret_cast<const char*>(data), size));
  if (err) return 0;
  roundTrip<std::optional<schema::ArticleInput>>(j, "ArticleInput");
  roundTrip<schema::Article>(j, "Article");
  roundTrip<UpdateArticle>(j, "UpdateArticle");
  roundTrip<std::optional<schema::QuickReplyInput>>(j, "QuickReplyInput");
  roundTrip<UpdateQuickReply>(j, "UpdateQuickReply");
  roundTrip<schema::ArticleTreeQuery>(j, "ArticleTreeQuery");
  roundTrip<Import>(j, "Import");
  roundTrip<ById>(j, "ById");
  // A bare list with no record around it, so no field table is involved.
  roundTrip<std::vector<std::optional<int64_t>>>(j, "Ids");
  roundTrip<std::vector<schema::ProjectArticlesTree>>(j, "ProjectArticlesTree");
  return 0;
}
