-- A stop word ("in", "the", "и") is never stored in the search vector. Typed
-- last, it used to be searched only as the beginning of some other word, so
-- "plug in" missed "Plugging devices in". As a whole word a stop word holds
-- for every text: when other words are typed, they alone decide. Typed
-- alone, it still matches as the beginning of a word.
CREATE OR REPLACE FUNCTION search_tsquery(terms text, alternatives text, last text) RETURNS tsquery
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
SET client_min_messages = warning AS $$
	SELECT CASE WHEN alternatives = '' AND last = '' THEN to_tsquery('russian', terms)
	WHEN last <> '' AND numnode(to_tsquery('russian', last)) = 0
		AND numnode(to_tsquery('russian', terms)) > 0 THEN to_tsquery('russian', terms)
	ELSE to_tsquery('russian', terms) && (
		to_tsquery('russian', alternatives)
		|| to_tsquery('russian', last)
		|| CASE WHEN last = '' THEN ''::tsquery ELSE to_tsquery('simple', last || ':*') END)
	END
$$;
