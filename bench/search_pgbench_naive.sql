-- The search a team would write without full-text search: the typed text
-- (one of the benchmark queries, picked per transaction) anywhere in the
-- title or the raw content, case-insensitive, under the same
-- visibility rule, with the same page of 20 and the count of all matches.
\set project random(1, 20)
\set n random(1, @COUNT@)
SELECT count(*) OVER () AS total, a.id, a.title, a.project_id, a.parent_id, a.article_status
FROM articles a
WHERE a.is_deleted = false
AND (
	a.creator_id = 7
	OR
	(a.article_status = 'published' AND a.project_id = ANY(ARRAY[:project]::bigint[]))
)
AND (a.title ILIKE '%' || (ARRAY[@QUERIES@])[:n] || '%' OR a.content ILIKE '%' || (ARRAY[@QUERIES@])[:n] || '%')
ORDER BY a.id
LIMIT 20;
