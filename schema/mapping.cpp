/*
 * Copies records field by field into the inputs for writing; timestamps are not carried over.
 */
#include "schema/mapping.hpp"

namespace schema {

ArticleInput ArticleInputFrom(const Article& a) {
  ArticleInput in;
  in.Id = a.Id;
  in.ParentId = a.ParentId;
  in.Title = a.Title;
  // The input takes only the text, so attachments stay behind.
  in.Content = a.Content.Text;
  in.AccessLevel = a.AccessLevel;
  in.AccessRolesIds = a.AccessRolesIds;
  in.ProjectId = a.ProjectId;
  in.CategoryIds = a.CategoryIds;
  in.TagIds = a.TagIds;
  in.CreatorId = a.CreatorId;
  in.EditorId = a.EditorId;
  in.Status = a.Status;
  return in;
}

// Fields the row lacks keep their defaults, such as AccessLevelPublic.
ArticleInput ArticleInputFrom(const ArticleImportRow& row) {
  ArticleInput in;
  in.Id = row.ArticleId;
  in.Title = row.Title;
  in.Status = std::string(ArticleStatusDraft);
  in.Content = row.Text;
  in.ProjectId = row.ProjectId;
  // Copying 0 would name a creator with id 0 instead of leaving it absent.
  if (row.CreatorId != 0) in.CreatorId = row.CreatorId;
  return in;
}

QuickReplyInput QuickReplyInputFrom(const QuickReply& r) {
  QuickReplyInput in;
  in.Id = r.Id;
  in.ArticleId = r.ArticleId;
  in.Text = r.Text;
  in.CreatorId = r.CreatorId;
  return in;
}

}  // namespace schema
