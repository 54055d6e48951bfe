-- POST /api/articles/get_articles_tree: one random project as user 7 (the
-- published articles of the project plus user 7's own articles everywhere).
math.randomseed(os.time())
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.path = "/api/articles/get_articles_tree"

request = function()
  return wrk.format(nil, nil, nil, '{"ProjectIds":[' .. math.random(1, tonumber(os.getenv('KB_BENCH_PROJECTS') or '20')) .. '],"UserId":7}')
end
