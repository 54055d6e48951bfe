#pragma once
// Articles as the API reads and writes them, the nodes of the per-project
// trees, the filter of the tree and list queries, and the import row.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "library/fields/fields.hpp"
#include "schema/quick_reply.hpp"
#include "schema/types.hpp"

namespace schema {

// A file another system stores beside an article; read here, never written.
struct Attachment {
  int64_t Id = 0;
  int64_t ArticleId = 0;
  std::string Type;
  std::string Name;
  std::string Description;
  std::string Path;
  int64_t Size = 0;
  std::optional<int64_t> ImageWidth;
  std::optional<int64_t> ImageHeight;
  Timestamp CreatedAt;

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    using fields::Named;
    v(Named("Id", "id"), self.Id);
    v(Named("ArticleId", "article_id"), self.ArticleId);
    v(Named("Type", "type"), self.Type);
    v(Named("Name", "name"), self.Name);
    v(Named("Description", "description"), self.Description);
    v(Named("Path", "path"), self.Path);
    v(Named("Size", "size"), self.Size);
    v(Named("ImageWidth", "image_width"), self.ImageWidth);
    v(Named("ImageHeight", "image_height"), self.ImageHeight);
    v(Named("CreatedAt", "created_at"), self.CreatedAt);
  }
};

// The body of an article; the database hands it over as one JSON column.
struct ArticleContent {
  std::string Text;
  std::optional<std::vector<Attachment>> Attachments;

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    using fields::Named;
    v(Named("Text", "text"), self.Text);
    v(Named("Attachments", "attachments"), self.Attachments);
  }
};

struct Article {
  int64_t Id = 0;
  std::optional<int64_t> ParentId;
  ArticleStatus Status;
  std::string Title;
  ArticleContent Content;
  std::optional<std::vector<QuickReply>> QuickReplies;
  schema::AccessLevel AccessLevel = AccessLevelPublic;
  IdList AccessRolesIds;
  IdList ProjectIds;
  int64_t ProjectId = 0;
  IdList CategoryIds;
  IdList TagIds;
  std::optional<Timestamp> CreatedAt;
  std::optional<Timestamp> UpdatedAt;
  std::optional<int64_t> CreatorId;
  std::optional<int64_t> EditorId;

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    using fields::Named, fields::OmitEmpty;
    v(Named("Id", "id", OmitEmpty), self.Id);
    v(Named("ParentId", "parent_id", OmitEmpty), self.ParentId);
    v(Named("Status", "article_status"), self.Status);
    v(Named("Title", "title"), self.Title);
    // No column: the scan records decode it from their raw JSON column.
    v(Named("Content", ""), self.Content);
    v(Named("QuickReplies", "quick_replies"), self.QuickReplies);
    v(Named("AccessLevel", "access_level"), self.AccessLevel);
    // The JSON key is singular "Role": the front ends send and expect it so.
    v(fields::Info{"AccessRolesIds", "AccessRoleIds", "access_role_ids", OmitEmpty}, self.AccessRolesIds);
    v(Named("ProjectIds", "project_ids"), self.ProjectIds);
    v(Named("ProjectId", "project_id"), self.ProjectId);
    v(Named("CategoryIds", "category_ids", OmitEmpty), self.CategoryIds);
    v(Named("TagIds", "tag_ids", OmitEmpty), self.TagIds);
    v(Named("CreatedAt", "created_at", OmitEmpty), self.CreatedAt);
    v(Named("UpdatedAt", "updated_at", OmitEmpty), self.UpdatedAt);
    v(Named("CreatorId", "creator_id", OmitEmpty), self.CreatorId);
    v(Named("EditorId", "editor_id"), self.EditorId);
  }
};

// What an article is created or updated from; Content is the text itself.
struct ArticleInput {
  int64_t Id = 0;
  std::optional<int64_t> ParentId;
  std::string Title;
  std::string Content;
  schema::AccessLevel AccessLevel = AccessLevelPublic;
  IdList AccessRolesIds;
  IdList ProjectIds;
  int64_t ProjectId = 0;
  IdList CategoryIds;
  IdList TagIds;
  std::optional<int64_t> CreatorId;
  std::optional<int64_t> EditorId;
  ArticleStatus Status;

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    using fields::Named, fields::OmitEmpty;
    v(Named("Id", "id", OmitEmpty), self.Id);
    v(Named("ParentId", "parent_id", OmitEmpty), self.ParentId);
    v(Named("Title", "title"), self.Title);
    v(Named("Content", "content"), self.Content);
    v(Named("AccessLevel", "access_level"), self.AccessLevel);
    v(fields::Info{"AccessRolesIds", "AccessRoleIds", "access_role_ids", OmitEmpty}, self.AccessRolesIds);
    v(Named("ProjectIds", "project_ids"), self.ProjectIds);
    v(Named("ProjectId", "project_id"), self.ProjectId);
    v(Named("CategoryIds", "category_ids", OmitEmpty), self.CategoryIds);
    v(Named("TagIds", "tag_ids", OmitEmpty), self.TagIds);
    v(Named("CreatorId", "creator_id", OmitEmpty), self.CreatorId);
    v(Named("EditorId", "editor_id"), self.EditorId);
    v(Named("Status", "article_status"), self.Status);
  }
};

// One article in a tree answer. ChildPages is absent in flat lists and an
// empty list for a leaf of a tree; the two are written null and [].
struct ArticlesTreeNode {
  int64_t Id = 0;
  std::optional<int64_t> ParentId;
  int64_t ProjectId = 0;
  std::string Title;
  ArticleStatus Status;
  std::optional<std::vector<std::shared_ptr<ArticlesTreeNode>>> ChildPages;

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    using fields::Named, fields::OmitEmpty;
    v(Named("Id", "id", OmitEmpty), self.Id);
    v(Named("ParentId", "parent_id", OmitEmpty), self.ParentId);
    v(Named("ProjectId", "project_id"), self.ProjectId);
    v(Named("Title", "title"), self.Title);
    v(Named("Status", "article_status"), self.Status);
    v(Named("ChildPages", ""), self.ChildPages);
  }
};

// The tree of one project: its top-level articles.
struct ProjectArticlesTree {
  int64_t ProjectId = 0;
  std::vector<std::shared_ptr<ArticlesTreeNode>> Articles;

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    using fields::Named;
    v(Named("ProjectId", "projectid"), self.ProjectId);
    v(Named("Articles", "articles"), self.Articles);
  }
};

// The filter of the tree and list queries; its columns are the named
// parameters of the tree statement.
struct ArticleTreeQuery {
  IdList ProjectIds;
  IdList CategoryIds;
  std::optional<int64_t> UserId;
  ArticleStatus Status;

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    using fields::Named, fields::OmitEmpty;
    v(Named("ProjectIds", "project_ids"), self.ProjectIds);
    v(Named("CategoryIds", "category_ids", OmitEmpty), self.CategoryIds);
    v(Named("UserId", "user_id", OmitEmpty), self.UserId);
    v(Named("Status", "article_status"), self.Status);
  }
};

// One article of an import; 0 in ArticleId or CreatorId means none.
struct ArticleImportRow {
  int64_t ProjectId = 0;
  int64_t ArticleId = 0;
  std::string Title;
  std::string Text;
  int64_t CreatorId = 0;

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    using fields::Named;
    v(Named("ProjectId", "projectid"), self.ProjectId);
    v(Named("ArticleId", "articleid"), self.ArticleId);
    v(Named("Title", "title"), self.Title);
    v(Named("Text", "text"), self.Text);
    v(Named("CreatorId", "creatorid"), self.CreatorId);
  }
};

}  // namespace schema
