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
    using fields::Named, fields::OmitEmpty;
    v(Named("Id", "id", OmitEmpty), self.Id);
    v(Named("ArticleId", "article_id"), self.ArticleId);
    v(Named("Text", "text"), self.Text);
    v(Named("CreatedAt", "created_at", OmitEmpty), self.CreatedAt);
    v(Named("UpdatedAt", "updated_at", OmitEmpty), self.UpdatedAt);
    v(Named("CreatorId", "creator_id", OmitEmpty), self.CreatorId);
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
    using fields::Named, fields::OmitEmpty;
    v(Named("Id", "", OmitEmpty), self.Id);
    v(Named("ArticleId", "article_id"), self.ArticleId);
    v(Named("Text", "text"), self.Text);
    v(Named("CreatorId", "creator_id", OmitEmpty), self.CreatorId);
  }
};

}  // namespace schema
