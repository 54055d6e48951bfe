-- The tree transaction with the statement the server ran before the covering
-- indexes (one OR over the table), for the before/after figure.
\set p random(1, :projects)
BEGIN READ ONLY;
SELECT 1;
SELECT id, title, parent_id, project_id, article_status FROM articles WHERE is_deleted = false AND (creator_id = 7 OR (article_status = 'published' AND project_id = ANY(ARRAY[:p]::bigint[])));
ROLLBACK;
