-- POST /api/articles/search: one of the benchmark queries, as user 7 in one
-- random project (the tree call's visibility: published articles of the
-- project plus user 7's drafts everywhere).
math.randomseed(os.time())
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.path = "/api/articles/search"

local queries = {}
for q in string.gmatch(os.getenv("KB_SEARCH_QUERIES") or "timeout", "[^|]+") do
  table.insert(queries, q)
end

request = function()
  local q = queries[math.random(1, #queries)]
  return wrk.format(nil, nil, nil,
    '{"Query":"' .. q .. '","ProjectIds":[' .. math.random(1, 20) .. '],"UserId":7}')
end
