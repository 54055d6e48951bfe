-- The search statement as the server sends it for a query without categories
-- or status, as user 7 in one random project of twenty. search_bench.sh fills
-- in the parsed parts of every query; one is picked per transaction, and the
-- pick travels as a parameter, as the server's parts do, so that the planner
-- sees no more of the query than it does for the server.
\set project random(1, 20)
\set n random(1, @COUNT@)
WITH q AS MATERIALIZED (
	SELECT search_tsquery((ARRAY[@TERMS@])[:n], '', (ARRAY[@LAST@])[:n]) AS q
),
m AS MATERIALIZED (
	SELECT a.id,
		ts_rank_cd(a.search_vector, q.q, 32)
		+ CASE WHEN ts_filter(a.search_vector, '{a}') @@ q.q THEN 1 ELSE 0 END AS rank
	FROM articles a, q
	WHERE a.search_vector @@ q.q
	AND a.is_deleted = false
AND (
	a.creator_id = 7
	OR
	(a.article_status = 'published' AND a.project_id = ANY(ARRAY[:project]::bigint[]))
)
),
page AS (
	SELECT id, rank FROM m ORDER BY rank DESC, id LIMIT 20 OFFSET 0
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
ORDER BY p.rank DESC, p.id;
