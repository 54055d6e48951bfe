-- POST /api/quick-replies/create: a reply to a random seeded article.
math.randomseed(os.time())
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.path = "/api/quick-replies/create"
request = function()
  return wrk.format(nil, nil, nil, '{"ArticleId":' .. math.random(1, 20000) .. ',"Text":"bench reply"}')
end
