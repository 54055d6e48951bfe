-- Full-text search over articles.
--
-- The database keeps the search vector itself (a stored generated column), so
-- every write path (create, update, import, a hand-written UPDATE) indexes the
-- text at once. Contents are HTML in many installations: markup is dropped and
-- entities decoded before the words are taken.
--
-- The statement splitter of the migration runner cuts at every semicolon that
-- a backslash does not escape, and drops the backslashes: a semicolon inside a
-- function body is written with a backslash before it, and no body needs a
-- backslash of its own.

-- Trigram word similarity for the typo-tolerant fallback on titles. It ships
-- with the server and is a trusted extension, so the database owner may add it.
CREATE EXTENSION IF NOT EXISTS pg_trgm;

-- A code point as text, or fallback when it is no character.
CREATE OR REPLACE FUNCTION search_code_point(cp int, fallback text) RETURNS text
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$
	SELECT CASE
		WHEN cp < 32 OR cp BETWEEN 127 AND 159 THEN ' '
		WHEN cp BETWEEN 55296 AND 57343 OR cp > 1114111 THEN fallback
		ELSE chr(cp)
	END
$$;

-- One decoded HTML entity (named, decimal or hexadecimal): an unknown or
-- invalid one is kept as written. Control characters and code points that are
-- no characters become a space.
CREATE OR REPLACE FUNCTION search_html_entity(entity text) RETURNS text
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$
	SELECT CASE
		WHEN entity ~* '^&#x[0-9a-f]{1,6}\;$' THEN search_code_point(
			('x' || lpad(substr(entity, 4, length(entity) - 4), 8, '0'))::bit(32)::int, entity)
		WHEN entity ~ '^&#[0-9]{1,7}\;$' THEN search_code_point(substr(entity, 3, length(entity) - 3)::int, entity)
		ELSE COALESCE((
			SELECT v FROM (VALUES
				('amp', '&'), ('lt', '<'), ('gt', '>'), ('quot', '"'), ('apos', ''''),
				('nbsp', ' '), ('ensp', ' '), ('emsp', ' '), ('thinsp', ' '), ('shy', ''),
				('ndash', chr(8211)), ('mdash', chr(8212)), ('hellip', chr(8230)),
				('laquo', chr(171)), ('raquo', chr(187)), ('lsquo', chr(8216)), ('rsquo', chr(8217)),
				('sbquo', chr(8218)), ('ldquo', chr(8220)), ('rdquo', chr(8221)), ('bdquo', chr(8222)),
				('bull', chr(8226)), ('middot', chr(183)), ('copy', chr(169)), ('reg', chr(174)),
				('trade', chr(8482)), ('deg', chr(176)), ('plusmn', chr(177)), ('times', chr(215)),
				('divide', chr(247)), ('minus', chr(8722)), ('larr', chr(8592)), ('rarr', chr(8594)),
				('euro', chr(8364)), ('pound', chr(163)), ('yen', chr(165)), ('cent', chr(162)),
				('sect', chr(167)), ('para', chr(182)), ('numero', chr(8470)), ('frac12', chr(189))
			) AS named(k, v)
			WHERE k = substr(entity, 2, length(entity) - 2)
		), entity)
	END
$$;

-- The words of an HTML text: script, style and comment blocks and every tag
-- removed (each pattern starts with a lazy quantifier: an alternation before
-- it would make the whole pattern greedy), entities decoded, control characters turned into spaces. A "<"
-- not followed by a tag name is text ("a < b"). The snippets rely on the
-- result holding no control characters.
CREATE OR REPLACE FUNCTION search_html_text(html text) RETURNS text
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$
	SELECT regexp_replace(COALESCE(string_agg(
		CASE WHEN m[1] LIKE '&_%\;' THEN search_html_entity(m[1]) ELSE m[1] END, '' ORDER BY n), ''),
		'[[:cntrl:]]', ' ', 'g')
	FROM regexp_matches(
		regexp_replace(
			regexp_replace(regexp_replace(
				regexp_replace(html, '<!--.*?(-->|$)', ' ', 'g'),
				'<script([[:space:]/>]).*?(</script[^>]*>|$)', ' ', 'gi'),
				'<style([[:space:]/>]).*?(</style[^>]*>|$)', ' ', 'gi'),
			'</?[a-zA-Z!?]([^>"'']|"[^"]*"|''[^'']*'')*>', ' ', 'g'),
		'(&#[0-9]{1,7}\;|&#[xX][0-9a-fA-F]{1,6}\;|&[a-zA-Z][a-zA-Z0-9]{1,31}\;|[^&]+|&)', 'g')
		WITH ORDINALITY AS t(m, n)
$$;

-- Plain text for a snippet: control characters become spaces.
CREATE OR REPLACE FUNCTION search_plain_text(t text) RETURNS text
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$
	SELECT regexp_replace(t, '[[:cntrl:]]', ' ', 'g')
$$;

-- Search terms in to_tsquery syntax (every operand quoted by the caller) to
-- a query. The built-in "russian" configuration stems Cyrillic words with the
-- Russian stemmer and Latin ones with the English stemmer, which suits texts
-- that mix the two. Terms of stop words only are dropped without a notice.
-- last, when not empty, is one word that also matches as a prefix of a word.
CREATE OR REPLACE FUNCTION search_tsquery(terms text, alternatives text, last text) RETURNS tsquery
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
SET client_min_messages = warning AS $$
	SELECT CASE WHEN alternatives = '' AND last = '' THEN to_tsquery('russian', terms)
	ELSE to_tsquery('russian', terms) && (
		to_tsquery('russian', alternatives)
		|| to_tsquery('russian', last)
		|| CASE WHEN last = '' THEN ''::tsquery ELSE to_tsquery('simple', last || ':*') END)
	END
$$;

-- The stored vector: the title weighs more than the body.
ALTER TABLE articles ADD COLUMN IF NOT EXISTS search_vector tsvector
	GENERATED ALWAYS AS (
		setweight(to_tsvector('russian', title), 'A')
		|| setweight(to_tsvector('russian', search_html_text(content)), 'B')
	) STORED;

-- Deleted articles are never searched: the indexes leave them out.
CREATE INDEX IF NOT EXISTS articles_search_idx ON articles USING gin (search_vector) WHERE is_deleted = false;
CREATE INDEX IF NOT EXISTS articles_title_trgm_idx ON articles USING gin (title gin_trgm_ops) WHERE is_deleted = false;
