#pragma once
// Quick replies: short texts attached to one article.
#include <cstdint>
#include <optional>
#include <string>

#include "library/fields/fields.hpp"
#include "schema/types.hpp"

namespace schema {

struct QuickReply {
  int64_t Id = 0;
  std::optional<int64_t> ArticleId;
  std::string Text;
  std::optional<Timestamp> CreatedAt;
  std::optional<Timestamp> UpdatedAt;
  std::optional<int64_t> CreatorId;

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    using fields::Info, fields::OmitEmpty;
    v(Info{"Id", "Id", "id", OmitEmpty}, self.Id);
    v(Info{"ArticleId", "ArticleId", "article_id"}, self.ArticleId);
    v(Info{"Text", "Text", "text"}, self.Text);
    v(Info{"CreatedAt", "CreatedAt", "created_at", OmitEmpty}, self.CreatedAt);
    v(Info{"UpdatedAt", "UpdatedAt", "updated_at", OmitEmpty}, self.UpdatedAt);
    v(Info{"CreatorId", "CreatorId", "creator_id", OmitEmpty}, self.CreatorId);
  }
};

// What a quick reply is created or updated from. Its Id is never bound:
// the insert picks the id and the update takes it separately.
struct QuickReplyInput {
  int64_t Id = 0;
  std::optional<int64_t> ArticleId;
  std::string Text;
  std::optional<int64_t> CreatorId;

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    using fields::Info, fields::OmitEmpty;
    v(Info{"Id", "Id", "", OmitEmpty}, self.Id);
    v(Info{"ArticleId", "ArticleId", "article_id"}, self.ArticleId);
    v(Info{"Text", "Text", "text"}, self.Text);
    v(Info{"CreatorId", "CreatorId", "creator_id", OmitEmpty}, self.CreatorId);
  }
};

}  // namespace schema
