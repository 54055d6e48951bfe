#include "database/postgres/search_table.hpp"

#include <charconv>

#include "database/postgres/search_query.hpp"

namespace postgres {

namespace {

// The named parameters of the statements: the query's own columns (the
// tree's filter among them) and the parts of the parsed text.
struct searchParams {
  schema::ArticleSearchQuery Query;
  tsQueryParts Parts;

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    using fields::Info;
    schema::ArticleSearchQuery::Fields(self.Query, v);
    v(Info{"Terms", "", "ts_terms"}, self.Parts.terms);
    v(Info{"Alternatives", "", "ts_alternatives"}, self.Parts.alternatives);
    v(Info{"Last", "", "ts_last"}, self.Parts.last);
    v(Info{"Fuzzy", "", "fuzzy_text"}, self.Parts.fuzzy);
  }
};

// One row of a page. The count comes on every row, and alone on one row of
// NULLs when the page is empty.
struct searchRow {
  int64_t Total = 0;
  std::optional<int64_t> Id;
  std::optional<std::string> Title;
  std::optional<int64_t> ProjectId;
  std::optional<int64_t> ParentId;
  std::optional<std::string> Status;
  std::optional<std::string> Rank;
  std::optional<std::string> BodySnippet;
  std::optional<std::string> TitleSnippet;

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    using fields::Info;
    v(Info{"Total", "", "total"}, self.Total);
    v(Info{"Id", "", "id"}, self.Id);
    v(Info{"Title", "", "title"}, self.Title);
    v(Info{"ProjectId", "", "project_id"}, self.ProjectId);
    v(Info{"ParentId", "", "parent_id"}, self.ParentId);
    v(Info{"Status", "", "article_status"}, self.Status);
    v(Info{"Rank", "", "rank"}, self.Rank);
    v(Info{"BodySnippet", "", "body_snippet"}, self.BodySnippet);
    v(Info{"TitleSnippet", "", "title_snippet"}, self.TitleSnippet);
  }
};

// The tree statement's visibility rule, on the alias a.
constexpr std::string_view kVisible = R"(a.is_deleted = false
AND (
	a.creator_id = :user_id
	OR
	(a.article_status = 'published' AND a.project_id = ANY(:project_ids))
)
{{- if .CategoryIds }}
AND a.category_ids && :category_ids
{{- end }}
{{- if .Status }}
AND a.article_status = :article_status
{{- end }}
)";

std::string withVisible(std::string_view head, std::string_view tail) {
  std::string s(head);
  s += kVisible;
  s += tail;
  return s;
}

// Every match is ranked once (m); the page is cut from it and only the page
// gets snippets, which parse the text again. The body's "<" travels as a
// marker too: ts_headline would drop a text that looks like a tag, and the
// decoded text of "&lt;b&gt;" is text, not markup. A match of the title alone
// ranks above every match that needs the body: cover density, which rewards
// more and closer matches, is scaled into [0, 1) and the title adds 1.
const std::string& searchSQL() {
  static const std::string sql = withVisible(R"(WITH q AS MATERIALIZED (
	SELECT search_tsquery(:ts_terms, :ts_alternatives, :ts_last) AS q
),
m AS MATERIALIZED (
	SELECT a.id,
		ts_rank_cd(a.search_vector, q.q, 32)
		+ CASE WHEN ts_filter(a.search_vector, '{a}') @@ q.q THEN 1 ELSE 0 END AS rank
	FROM articles a, q
	WHERE a.search_vector @@ q.q
	AND )", R"(),
page AS (
	SELECT id, rank FROM m ORDER BY rank DESC, id LIMIT :search_limit OFFSET :search_offset
)
SELECT t.total, a.id, a.title, a.project_id, a.parent_id, a.article_status, p.rank,
	ts_headline('russian', replace(search_html_text(a.content), '<', chr(3)), q.q,
		'MaxFragments=2, MaxWords=24, MinWords=12, FragmentDelimiter=" … ", StartSel='
		|| chr(1) || ', StopSel=' || chr(2)) AS body_snippet,
	ts_headline('russian', search_plain_text(a.title), q.q,
		'HighlightAll=true, StartSel=' || chr(1) || ', StopSel=' || chr(2)) AS title_snippet
FROM (SELECT count(*) AS total FROM m) t
CROSS JOIN q
LEFT JOIN (page p JOIN articles a ON a.id = p.id) ON true
ORDER BY p.rank DESC, p.id)");
  return sql;
}

// Titles with a word similar to the query (the trigram index serves <%).
// The snippet is the title with every word similar to a query word marked.
const std::string& fuzzySQL() {
  static const std::string sql = withVisible(R"(WITH m AS MATERIALIZED (
	SELECT a.id, word_similarity(:fuzzy_text, a.title) AS rank
	FROM articles a
	WHERE :fuzzy_text <% a.title
	AND )", R"(),
page AS (
	SELECT id, rank FROM m ORDER BY rank DESC, id LIMIT :search_limit OFFSET :search_offset
)
SELECT t.total, a.id, a.title, a.project_id, a.parent_id, a.article_status, p.rank,
	NULL AS body_snippet,
	(SELECT string_agg(CASE WHEN EXISTS (
			SELECT 1 FROM regexp_split_to_table(:fuzzy_text, ' ') AS qw WHERE qw % w
		) THEN chr(1) || w || chr(2) ELSE w END, ' ' ORDER BY n)
	FROM regexp_split_to_table(search_plain_text(a.title), '\s+') WITH ORDINALITY AS tw(w, n)
	) AS title_snippet
FROM (SELECT count(*) AS total FROM m) t
LEFT JOIN (page p JOIN articles a ON a.id = p.id) ON true
ORDER BY p.rank DESC, p.id)");
  return sql;
}

double parseRank(const std::optional<std::string>& s) {
  double v = 0;
  if (s) std::from_chars(s->data(), s->data() + s->size(), v);
  return v;
}

errs::Result<schema::ArticleSearchResult> run(const ctx::Context& c, db::Tx& tx, std::string_view templ,
                                              const searchParams& params, bool fuzzy) {
  std::string sql = tx.Sql(templ, params);
  std::vector<searchRow> rows;
  if (auto err = tx.SelectNamed(c, rows, sql, params)) return {{}, err};
  schema::ArticleSearchResult out;
  for (auto& r : rows) {
    out.Total = r.Total;
    if (!r.Id) continue;
    schema::ArticleSearchHit h;
    h.Id = *r.Id;
    h.Title = r.Title.value_or("");
    h.ProjectId = r.ProjectId.value_or(0);
    h.ParentId = r.ParentId;
    h.Status = r.Status.value_or("");
    h.Rank = parseRank(r.Rank);
    h.Fuzzy = fuzzy;
    // The body's passage when the body holds a match, else the title.
    const std::string body = r.BodySnippet.value_or("");
    const std::string title = r.TitleSnippet.value_or("");
    bool bodyMarked = body.find(kMarkStart) != std::string::npos;
    bool titleMarked = title.find(kMarkStart) != std::string::npos;
    h.Snippet = snippetHTML(bodyMarked || !titleMarked ? body : title);
    out.Hits.push_back(std::move(h));
  }
  return {std::move(out), {}};
}

}  // namespace

errs::Result<schema::ArticleSearchResult> searchTable::Search(const ctx::Context& c, db::Tx& tx,
                                                              const schema::ArticleSearchQuery& query) {
  searchParams p{query, parseSearchQuery(query.Query)};
  if (!p.Parts.positive) return {{}, {}};
  return run(c, tx, searchSQL(), p, false);
}

errs::Result<schema::ArticleSearchResult> searchTable::SearchFuzzy(const ctx::Context& c, db::Tx& tx,
                                                                   const schema::ArticleSearchQuery& query) {
  searchParams p{query, parseSearchQuery(query.Query)};
  if (p.Parts.fuzzy.empty()) return {{}, {}};
  return run(c, tx, fuzzySQL(), p, true);
}

db::SearchTablePtr NewSearchTable() {
  static const auto table = std::make_shared<searchTable>();
  return table;
}

}  // namespace postgres
