#include "database/postgres/articles_table.hpp"

#include <algorithm>
#include <limits>

#include "database/postgres/postgres.hpp"
#include "library/json/json.hpp"

namespace postgres {

namespace {

constexpr std::string_view kNextId = "SELECT nextval('articles_id_seq')";
constexpr std::string_view kMaxId = "SELECT id FROM articles ORDER BY id DESC LIMIT 1";
constexpr std::string_view kSetId = "SELECT setval('articles_id_seq', $1)";
// The lowest free id from $1 up: $1 itself, or one past an id whose successor
// is free. Only used when a row holds the largest bigint.
constexpr std::string_view kFreeIdFrom = R"(
SELECT candidate FROM (
	SELECT $1::bigint AS candidate WHERE NOT EXISTS (SELECT 1 FROM articles WHERE id = $1)
	UNION ALL
	SELECT a.id + 1 FROM articles a
	WHERE a.id >= $1 AND a.id < 9223372036854775807
		AND NOT EXISTS (SELECT 1 FROM articles b WHERE b.id = a.id + 1)
) free ORDER BY candidate LIMIT 1)";

constexpr std::string_view kInsert = R"(
INSERT INTO articles (
	id, parent_id, creator_id, title, content, access_level, access_role_ids,
	project_id, category_ids, tag_ids, created_at, updated_at
) VALUES (
	:id, :parent_id, :creator_id, :title, :content, :access_level, :access_role_ids,
	:project_id, :category_ids, :tag_ids, now(), now()
))";

constexpr std::string_view kUpdate = R"(
UPDATE articles SET
	parent_id = :parent_id,
	title = :title,
	content = :content,
	access_level = :access_level,
	access_role_ids = :access_role_ids,
	project_id = :project_id,
	category_ids = :category_ids,
	tag_ids = :tag_ids,
	updated_at = now(),
	editor_id = :editor_id,
	article_status = :article_status
WHERE id = :id)";

// Nested times leave the server as integer milliseconds, the form the JSON
// reader of a Timestamp takes; the session runs in UTC, so the wall times
// stored are UTC instants.
constexpr std::string_view kGetById = R"(
SELECT
	a.id,
	a.parent_id,
	a.title,
	jsonb_build_object(
		'Text', a.content::text,
		'Attachments', COALESCE(
			jsonb_agg(DISTINCT jsonb_build_object(
				'Id', att.id,
				'ArticleId', att.article_id,
				'Type', att.type,
				'Name', att.name,
				'Description', att.description,
				'Path', att.path,
				'Size', att.size,
				'ImageWidth', att.image_width,
				'ImageHeight', att.image_height,
				'CreatedAt', floor(extract(epoch FROM att.created_at) * 1000)::bigint
			)) FILTER (WHERE att.id IS NOT NULL),
			'[]'::jsonb
		)
	) AS content,
	COALESCE(
		jsonb_agg(DISTINCT jsonb_build_object(
			'Id', qr.id,
			'Text', qr.text,
			'ArticleId', qr.article_id,
			'CreatorId', qr.creator_id,
			'CreatedAt', floor(extract(epoch FROM qr.created_at) * 1000)::bigint,
			'UpdatedAt', floor(extract(epoch FROM qr.updated_at) * 1000)::bigint
		)) FILTER (WHERE qr.id IS NOT NULL),
		'[]'::jsonb
	) AS quick_replies,
	a.access_level,
	a.access_role_ids,
	a.project_id,
	a.category_ids,
	a.tag_ids,
	a.created_at,
	a.updated_at,
	a.article_status,
	a.creator_id,
	a.editor_id
FROM articles a
LEFT JOIN attachments att ON att.article_id = a.id
LEFT JOIN quick_replies qr ON qr.article_id = a.id AND qr.is_deleted = false
WHERE a.id = $1
GROUP BY a.id)";

// A user sees their own articles anywhere and the published ones of the
// projects asked for. Each arm is read from its covering index alone (see
// migration 0002), so the cost follows the rows returned; the second arm
// leaves out the asker's own rows, which the first has already given. The
// rows are put in id order after the read (articlesTable::GetArticlesTreeRows).
constexpr std::string_view kTree = R"(
SELECT id, title, parent_id, project_id, article_status
FROM articles
WHERE is_deleted = false
AND creator_id = :user_id
{{- if .CategoryIds }}
AND category_ids && :category_ids
{{- end }}
{{- if .Status }}
AND article_status = :article_status
{{- end }}
UNION ALL
SELECT id, title, parent_id, project_id, article_status
FROM articles
WHERE is_deleted = false
AND article_status = 'published'
AND project_id = ANY(:project_ids)
AND (creator_id = :user_id) IS NOT TRUE
{{- if .CategoryIds }}
AND category_ids && :category_ids
{{- end }}
{{- if .Status }}
AND article_status = :article_status
{{- end }}
)";

constexpr std::string_view kByProject = R"(
SELECT a.id, a.title, a.content
FROM articles a
WHERE a.is_deleted = false
AND a.project_id = ANY($1)
AND (a.creator_id = $2 OR a.article_status = 'published'))";

constexpr std::string_view kDelete = "UPDATE articles SET is_deleted = true, deleted_at = now() WHERE id = ANY($1);";

}  // namespace

db::Param nullableIdArray(const std::vector<std::optional<int64_t>>& ids) {
  db::Param p{db::oid::Int8Array, false, "{"};
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) p.text.push_back(',');
    p.text += ids[i] ? std::to_string(*ids[i]) : "NULL";
  }
  p.text.push_back('}');
  return p;
}

errs::Result<int64_t> articlesTable::NextId(const ctx::Context& c, db::Tx& tx) {
  int64_t id = 0;
  auto err = tx.Get(c, id, kNextId);
  return {id, err};
}

errs::Error articlesTable::Insert(const ctx::Context& c, db::Tx& tx, schema::ArticleInput& input) {
  if (input.Id == 0) {
    auto [id, err] = NextId(c, tx);
    if (err) return err;
    input.Id = id;
    // Imports store ids of their own that the sequence never gave: move the
    // new article and the sequence past the highest id present.
    std::vector<int64_t> max;
    if (auto err = tx.Select(c, max, kMaxId)) return err;
    if (!max.empty() && max[0] >= input.Id) {
      if (max[0] < std::numeric_limits<int64_t>::max()) {
        input.Id = max[0] + 1;
      } else {
        // "Highest plus one" would overflow: take the lowest free id above
        // the sequence instead, so creation goes on.
        std::vector<int64_t> free;
        if (auto err = tx.Select(c, free, kFreeIdFrom, input.Id)) return err;
        if (free.empty()) return errs::New("no free article id left");
        input.Id = free[0];
      }
      if (auto err = tx.Exec(c, kSetId, input.Id).err) return err;
    }
  }
  return tx.ExecNamed(c, kInsert, input).err;
}

errs::Error articlesTable::Update(const ctx::Context& c, db::Tx& tx, const schema::ArticleInput& input) {
  return tx.ExecNamed(c, kUpdate, input).err;
}

errs::Result<std::optional<schema::Article>> articlesTable::GetById(const ctx::Context& c, db::Tx& tx, int64_t id) {
  articleByIdRow row;
  if (auto err = tx.Get(c, row, kGetById, id)) {
    if (errs::Is(err, errs::ErrNoRows)) return {std::nullopt, {}};
    return {std::nullopt, err};
  }
  schema::ArticleContent content;
  if (auto err = json::Unmarshal(row.RawContent, content)) return {std::nullopt, err};
  if (auto err = json::Unmarshal(row.RawQuickReplies, row.Article.QuickReplies)) return {std::nullopt, err};
  row.Article.Content = std::move(content);
  return {std::move(row.Article), {}};
}

errs::Result<db::TreeRows> articlesTable::GetArticlesTreeRows(const ctx::Context& c, db::Tx& tx,
                                                            const schema::ArticleTreeQuery& query) {
  std::string sql = tx.Sql(kTree, query);
  auto [cursor, err] = tx.QueryNamed(c, sql, query);
  if (err) return {{}, err};
  db::ResultPtr rs = cursor.Share();
  (void)cursor.Close();
  db::TreeRows out;
  if (!rs || rs->Rows() == 0) return {std::move(out), {}};
  const auto* pg = dynamic_cast<const PgResult*>(rs.get());
  if (!pg || rs->Columns() != 5) return {{}, errs::New("tree: unexpected result")};
  PGresult* r = pg->get();
  auto text = [&](int row, int col) {
    return std::string_view(PQgetvalue(r, row, col), static_cast<size_t>(PQgetlength(r, row, col)));
  };
  // A bigint in text is digits after an optional sign, ended by libpq's NUL
  // (an empty text for NULL reads 0): no length lookup, no general parser.
  auto parse = [](const char* p) {
    const bool negative = *p == '-';
    if (negative) ++p;
    uint64_t v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) v = v * 10 + static_cast<uint64_t>(*p - '0');
    return static_cast<int64_t>(negative ? 0 - v : v);
  };
  auto number = [&](int row, int col) { return parse(PQgetvalue(r, row, col)); };
  const int n = rs->Rows();
  // Each arm of the statement comes in id order: the ids are read once, and
  // the rows are merged into one id order as they are filled, without a sort.
  static thread_local std::vector<int64_t> ids;
  ids.resize(static_cast<size_t>(n));
  int split = n;
  for (int row = 0; row < n; ++row) {
    ids[static_cast<size_t>(row)] = number(row, 0);
    if (split == n && row > 0 && ids[static_cast<size_t>(row)] < ids[static_cast<size_t>(row) - 1]) split = row;
  }
  out.TakeSpare();
  out.rows.reserve(static_cast<size_t>(n));
  auto fill = [&](int row) {
    db::TreeRow& t = out.rows.emplace_back();
    t.Id = ids[static_cast<size_t>(row)];
    t.Title = text(row, 1);
    // NULL reads as an empty text; a bigint never does.
    const char* parent = PQgetvalue(r, row, 2);
    t.HasParent = *parent != '\0';
    t.ParentId = t.HasParent ? parse(parent) : 0;
    t.ProjectId = number(row, 3);
    t.Status = text(row, 4);
  };
  int a = 0, b = split;
  for (int k = 0; k < n; ++k) {
    bool fromA = a < split && (b >= n || ids[static_cast<size_t>(a)] <= ids[static_cast<size_t>(b)]);
    fill(fromA ? a++ : b++);
  }
  auto byId = [](const db::TreeRow& x, const db::TreeRow& y) { return x.Id < y.Id; };
  if (!std::is_sorted(out.rows.begin(), out.rows.end(), byId)) {
    std::stable_sort(out.rows.begin(), out.rows.end(), byId);  // not two runs: an older server plan
  }
  out.keep = std::move(rs);
  return {std::move(out), {}};
}

errs::Result<std::vector<std::shared_ptr<schema::ArticlesTreeNode>>> articlesTable::GetArticlesTree(
    const ctx::Context& c, db::Tx& tx, const schema::ArticleTreeQuery& query) {
  auto [rows, err] = GetArticlesTreeRows(c, tx, query);
  if (err) return {{}, err};
  std::vector<std::shared_ptr<schema::ArticlesTreeNode>> nodes;
  nodes.reserve(rows.rows.size());
  for (const auto& r : rows.rows) {
    auto n = std::make_shared<schema::ArticlesTreeNode>();
    n->Id = r.Id;
    if (r.HasParent) n->ParentId = r.ParentId;
    n->ProjectId = r.ProjectId;
    n->Title = std::string(r.Title);
    n->Status = std::string(r.Status);
    nodes.push_back(std::move(n));
  }
  return {std::move(nodes), {}};
}

errs::Result<std::vector<schema::Article>> articlesTable::GetByProjectId(const ctx::Context& c, db::Tx& tx,
                                                                         const schema::ArticleTreeQuery& query) {
  if (!query.ProjectIds || query.ProjectIds->empty()) return {{}, {}};
  std::vector<rawArticle> rows;
  if (auto err = tx.Select(c, rows, kByProject, query.ProjectIds, query.UserId)) {
    if (errs::Is(err, errs::ErrNoRows)) return {{}, {}};
    return {{}, err};
  }
  // The list shows ids and titles only; the content is not decoded.
  std::vector<schema::Article> out;
  out.reserve(rows.size());
  for (auto& r : rows) {
    schema::Article a;
    a.Id = r.Article.Id;
    a.Title = std::move(r.Article.Title);
    out.push_back(std::move(a));
  }
  return {std::move(out), {}};
}

errs::Error articlesTable::Delete(const ctx::Context& c, db::Tx& tx, const std::vector<std::optional<int64_t>>& ids) {
  return tx.Exec(c, kDelete, nullableIdArray(ids)).err;
}

std::shared_ptr<db::ArticlesTable> DB::Articles() {
  static const auto table = std::make_shared<articlesTable>();
  return table;
}

}  // namespace postgres
