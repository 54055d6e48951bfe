-- The read transaction of /api/articles/article_by_id, as the server runs it
-- (generated from the statement in database/postgres/articles_table.cpp).
\set id random(1, :articles)
BEGIN READ ONLY;
SELECT 1;
SELECT a.id, a.parent_id, a.title, jsonb_build_object( 'Text', a.content::text, 'Attachments', COALESCE( jsonb_agg(DISTINCT jsonb_build_object( 'Id', att.id, 'ArticleId', att.article_id, 'Type', att.type, 'Name', att.name, 'Description', att.description, 'Path', att.path, 'Size', att.size, 'ImageWidth', att.image_width, 'ImageHeight', att.image_height, 'CreatedAt', floor(extract(epoch FROM att.created_at) * 1000)::bigint )) FILTER (WHERE att.id IS NOT NULL), '[]'::jsonb ) ) AS content, COALESCE( jsonb_agg(DISTINCT jsonb_build_object( 'Id', qr.id, 'Text', qr.text, 'ArticleId', qr.article_id, 'CreatorId', qr.creator_id, 'CreatedAt', floor(extract(epoch FROM qr.created_at) * 1000)::bigint, 'UpdatedAt', floor(extract(epoch FROM qr.updated_at) * 1000)::bigint )) FILTER (WHERE qr.id IS NOT NULL), '[]'::jsonb ) AS quick_replies, a.access_level, a.access_role_ids, a.project_id, a.category_ids, a.tag_ids, a.created_at, a.updated_at, a.article_status, a.creator_id, a.editor_id FROM articles a LEFT JOIN attachments att ON att.article_id = a.id LEFT JOIN quick_replies qr ON qr.article_id = a.id AND qr.is_deleted = false WHERE a.id = :id GROUP BY a.id;
ROLLBACK;
