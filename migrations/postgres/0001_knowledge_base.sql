-- Articles. The insert leaves article_status to its default: a new article is
-- a draft, seen in the lists and trees only by its creator until published.
-- Ids come from articles_id_seq (made for the BIGSERIAL column) or from an import.
CREATE TABLE articles (
	id BIGSERIAL PRIMARY KEY,
	parent_id BIGINT,
	title TEXT NOT NULL DEFAULT '',
	content TEXT NOT NULL DEFAULT '',
	access_level INTEGER NOT NULL DEFAULT 0,
	access_role_ids BIGINT[],
	project_id BIGINT NOT NULL DEFAULT 0,
	category_ids BIGINT[],
	tag_ids BIGINT[],
	article_status TEXT NOT NULL DEFAULT 'draft',
	creator_id BIGINT,
	editor_id BIGINT,
	created_at TIMESTAMP NOT NULL DEFAULT now(),
	updated_at TIMESTAMP NOT NULL DEFAULT now(),
	is_deleted BOOLEAN NOT NULL DEFAULT false,
	deleted_at TIMESTAMP
);

-- The lists and trees read live articles by project, and a user's own ones.
CREATE INDEX articles_project_live_idx ON articles (project_id) WHERE is_deleted = false;
CREATE INDEX articles_creator_live_idx ON articles (creator_id) WHERE is_deleted = false;

-- Attachments are written by another system and read with their article.
CREATE TABLE attachments (
	id BIGSERIAL PRIMARY KEY,
	article_id BIGINT NOT NULL,
	type TEXT NOT NULL DEFAULT '',
	name TEXT NOT NULL DEFAULT '',
	description TEXT NOT NULL DEFAULT '',
	path TEXT NOT NULL DEFAULT '',
	size BIGINT NOT NULL DEFAULT 0,
	image_width BIGINT,
	image_height BIGINT,
	created_at TIMESTAMP NOT NULL DEFAULT now()
);

CREATE INDEX attachments_article_id_idx ON attachments (article_id);

-- Quick replies. article_id may be NULL: an update may clear it.
CREATE TABLE quick_replies (
	id BIGSERIAL PRIMARY KEY,
	article_id BIGINT,
	text TEXT NOT NULL DEFAULT '',
	creator_id BIGINT,
	created_at TIMESTAMP NOT NULL DEFAULT now(),
	updated_at TIMESTAMP NOT NULL DEFAULT now(),
	is_deleted BOOLEAN NOT NULL DEFAULT false,
	deleted_at TIMESTAMP
);

-- Live replies of an article, oldest first or the newest by id.
CREATE INDEX quick_replies_article_live_idx ON quick_replies (article_id, id) WHERE is_deleted = false;
