-- POST /api/articles/article_by_id for a random seeded article.
math.randomseed(os.time())
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.path = "/api/articles/article_by_id"
-- KB_BENCH_READ_PRIMARY=1 pins the reads to the primary when standbys are configured.
if os.getenv("KB_BENCH_READ_PRIMARY") == "1" then
  wrk.headers["X-Read-Primary"] = "1"
end

request = function()
  return wrk.format(nil, nil, nil, '{"articleId":' .. math.random(1, tonumber(os.getenv('KB_BENCH_ARTICLES') or '20000')) .. '}')
end
