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
    using fields::Info;
    v(Info{"Id", "Id", "id"}, self.Id);
    v(Info{"ArticleId", "ArticleId", "article_id"}, self.ArticleId);
    v(Info{"Type", "Type", "type"}, self.Type);
    v(Info{"Name", "Name", "name"}, self.Name);
    v(Info{"Description", "Description", "description"}, self.Description);
    v(Info{"Path", "Path", "path"}, self.Path);
    v(Info{"Size", "Size", "size"}, self.Size);
    v(Info{"ImageWidth", "ImageWidth", "image_width"}, self.ImageWidth);
    v(Info{"ImageHeight", "ImageHeight", "image_height"}, self.ImageHeight);
    v(Info{"CreatedAt", "CreatedAt", "created_at"}, self.CreatedAt);
  }
};

// The body of an article; the database hands it over as one JSON column.
struct ArticleContent {
  std::string Text;
  std::optional<std::vector<Attachment>> Attachments;

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    using fields::Info;
    v(Info{"Text", "Text", "text"}, self.Text);
    v(Info{"Attachments", "Attachments", "attachments"}, self.Attachments);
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
    using fields::Info, fields::OmitEmpty;
    v(Info{"Id", "Id", "id", OmitEmpty}, self.Id);
    v(Info{"ParentId", "ParentId", "parent_id", OmitEmpty}, self.ParentId);
    v(Info{"Status", "Status", "article_status"}, self.Status);
    v(Info{"Title", "Title", "title"}, self.Title);
    // No column: the scan records decode it from their raw JSON column.
    v(Info{"Content", "Content", ""}, self.Content);
    v(Info{"QuickReplies", "QuickReplies", "quick_replies"}, self.QuickReplies);
    v(Info{"AccessLevel", "AccessLevel", "access_level"}, self.AccessLevel);
    // The JSON key is singular "Role": the front ends send and expect it so.
    v(Info{"AccessRolesIds", "AccessRoleIds", "access_role_ids", OmitEmpty}, self.AccessRolesIds);
    v(Info{"ProjectIds", "ProjectIds", "project_ids"}, self.ProjectIds);
    v(Info{"ProjectId", "ProjectId", "project_id"}, self.ProjectId);
    v(Info{"CategoryIds", "CategoryIds", "category_ids", OmitEmpty}, self.CategoryIds);
    v(Info{"TagIds", "TagIds", "tag_ids", OmitEmpty}, self.TagIds);
    v(Info{"CreatedAt", "CreatedAt", "created_at", OmitEmpty}, self.CreatedAt);
    v(Info{"UpdatedAt", "UpdatedAt", "updated_at", OmitEmpty}, self.UpdatedAt);
    v(Info{"CreatorId", "CreatorId", "creator_id", OmitEmpty}, self.CreatorId);
    v(Info{"EditorId", "EditorId", "editor_id"}, self.EditorId);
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
    using fields::Info, fields::OmitEmpty;
    v(Info{"Id", "Id", "id", OmitEmpty}, self.Id);
    v(Info{"ParentId", "ParentId", "parent_id", OmitEmpty}, self.ParentId);
    v(Info{"Title", "Title", "title"}, self.Title);
    v(Info{"Content", "Content", "content"}, self.Content);
    v(Info{"AccessLevel", "AccessLevel", "access_level"}, self.AccessLevel);
    v(Info{"AccessRolesIds", "AccessRoleIds", "access_role_ids", OmitEmpty}, self.AccessRolesIds);
    v(Info{"ProjectIds", "ProjectIds", "project_ids"}, self.ProjectIds);
    v(Info{"ProjectId", "ProjectId", "project_id"}, self.ProjectId);
    v(Info{"CategoryIds", "CategoryIds", "category_ids", OmitEmpty}, self.CategoryIds);
    v(Info{"TagIds", "TagIds", "tag_ids", OmitEmpty}, self.TagIds);
    v(Info{"CreatorId", "CreatorId", "creator_id", OmitEmpty}, self.CreatorId);
    v(Info{"EditorId", "EditorId", "editor_id"}, self.EditorId);
    v(Info{"Status", "Status", "article_status"}, self.Status);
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
    using fields::Info, fields::OmitEmpty;
    v(Info{"Id", "Id", "id", OmitEmpty}, self.Id);
    v(Info{"ParentId", "ParentId", "parent_id", OmitEmpty}, self.ParentId);
    v(Info{"ProjectId", "ProjectId", "project_id"}, self.ProjectId);
    v(Info{"Title", "Title", "title"}, self.Title);
    v(Info{"Status", "Status", "article_status"}, self.Status);
    v(Info{"ChildPages", "ChildPages", ""}, self.ChildPages);
  }
};

// The tree of one project: its top-level articles.
struct ProjectArticlesTree {
  int64_t ProjectId = 0;
  std::vector<std::shared_ptr<ArticlesTreeNode>> Articles;

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    using fields::Info;
    v(Info{"ProjectId", "ProjectId", "projectid"}, self.ProjectId);
    v(Info{"Articles", "Articles", "articles"}, self.Articles);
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
    using fields::Info, fields::OmitEmpty;
    v(Info{"ProjectIds", "ProjectIds", "project_ids"}, self.ProjectIds);
    v(Info{"CategoryIds", "CategoryIds", "category_ids", OmitEmpty}, self.CategoryIds);
    v(Info{"UserId", "UserId", "user_id", OmitEmpty}, self.UserId);
    v(Info{"Status", "Status", "article_status"}, self.Status);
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
    using fields::Info;
    v(Info{"ProjectId", "ProjectId", "projectid"}, self.ProjectId);
    v(Info{"ArticleId", "ArticleId", "articleid"}, self.ArticleId);
    v(Info{"Title", "Title", "title"}, self.Title);
    v(Info{"Text", "Text", "text"}, self.Text);
    v(Info{"CreatorId", "CreatorId", "creatorid"}, self.CreatorId);
  }
};

}  // namespace schema
