-- A small JSON POST, as the API's calls are.
wrk.method = "POST"
wrk.body = '{"Id": 1}'
wrk.headers["Content-Type"] = "application/json"
wrk.path = "/api/ping?id=7"
