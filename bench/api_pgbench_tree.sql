-- The read transaction of /api/articles/get_articles_tree as the server runs
-- it (the statement of database/postgres/articles_table.cpp): one random
-- project as user 7.
\set p random(1, :projects)
BEGIN READ ONLY;
SELECT 1;
SELECT id, title, parent_id, project_id, article_status FROM articles WHERE is_deleted = false AND creator_id = 7 UNION ALL SELECT id, title, parent_id, project_id, article_status FROM articles WHERE is_deleted = false AND article_status = 'published' AND project_id = ANY(ARRAY[:p]::bigint[]) AND (creator_id = 7) IS NOT TRUE;
ROLLBACK;
