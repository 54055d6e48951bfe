-- POST /api/articles/article: a new draft in a random project.
math.randomseed(os.time())
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.path = "/api/articles/article"
local n = 0
request = function()
  n = n + 1
  return wrk.format(nil, nil, nil, '{"Title":"bench ' .. n .. '","Content":"text","ProjectId":' .. math.random(1, 20) .. ',"CreatorId":3}')
end
