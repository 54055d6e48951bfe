#pragma once
// The input records made from what the API receives: one place to touch when
// a field is added.
#include "schema/article.hpp"
#include "schema/quick_reply.hpp"

namespace schema {

// The update input of an article sent whole: its editable fields.
ArticleInput ArticleInputFrom(const Article& a);

// The input that imports one row: a draft with the row's id (0: a new one),
// and its creator when the row names one.
ArticleInput ArticleInputFrom(const ArticleImportRow& row);

// The update input of a quick reply sent whole.
QuickReplyInput QuickReplyInputFrom(const QuickReply& r);

}  // namespace schema
