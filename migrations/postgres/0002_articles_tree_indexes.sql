-- The tree reads two sets: the asker's own live articles anywhere, and the
-- published live articles of the projects asked for. Each arm has a covering
-- index, so the tree is read from the indexes alone (no table pages) and its
-- cost follows the rows it returns, not the size of the knowledge base.
CREATE INDEX articles_tree_own_idx ON articles (creator_id, id)
	INCLUDE (title, parent_id, project_id, article_status)
	WHERE is_deleted = false;
CREATE INDEX articles_tree_published_idx ON articles (project_id, id)
	INCLUDE (title, parent_id, creator_id, article_status)
	WHERE is_deleted = false AND article_status = 'published';
