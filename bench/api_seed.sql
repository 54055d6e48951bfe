-- Seeds the benchmark database: 1,000 articles in each of :projects projects
-- (psql -v projects=N; 20 when not given: 20,000 articles),
-- most published, every tenth a draft; authors 1..50 in runs of ten ids, so
-- user 7 owns 20 articles of each project (two of them drafts) and the tree
-- answer for user 7 grows about 3.7 times at ten times the projects; the
-- first 50 of a project at
-- the top, each later one under the article at half its place in the project
-- (trees about five levels deep); two
-- attachments on every fourth article and three quick replies (one deleted)
-- on every other one. Run after the migrations, on an empty database.
\if :{?projects}
\else
\set projects 20
\endif
BEGIN;
INSERT INTO articles (id, parent_id, title, content, access_level, project_id, category_ids, tag_ids,
                      article_status, creator_id, created_at, updated_at)
SELECT g,
       CASE WHEN (g - 1) % 1000 < 50 THEN NULL
            ELSE ((g - 1) / 1000) * 1000 + 1 + ((g - 1) % 1000) / 2 END,
       'Article ' || g,
       repeat('Text of article ' || g || '. ', 20),
       0,
       (g - 1) / 1000 + 1,
       ARRAY[g % 10, 10 + g % 7]::bigint[],
       ARRAY[g % 5]::bigint[],
       CASE WHEN g % 10 = 0 THEN 'draft' ELSE 'published' END,
       1 + (g / 10) % 50,
       now() - (g || ' minutes')::interval,
       now() - (g || ' seconds')::interval
FROM generate_series(1, :projects * 1000) AS g;
SELECT setval('articles_id_seq', :projects * 1000);

INSERT INTO attachments (article_id, type, name, description, path, size, image_width, image_height)
SELECT a, CASE WHEN k = 1 THEN 'image' ELSE 'file' END, 'file-' || a || '-' || k, 'attachment ' || k,
       '/files/' || a || '/' || k, 1000 * k, CASE WHEN k = 1 THEN 640 END, CASE WHEN k = 1 THEN 480 END
FROM generate_series(4, :projects * 1000, 4) AS a, generate_series(1, 2) AS k;

INSERT INTO quick_replies (article_id, text, creator_id, is_deleted, deleted_at)
SELECT a, 'Reply ' || k || ' to ' || a, 1 + k, k = 3, CASE WHEN k = 3 THEN now() END
FROM generate_series(2, :projects * 1000, 2) AS a, generate_series(1, 3) AS k;
COMMIT;
VACUUM ANALYZE;
