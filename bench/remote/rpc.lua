-- POST /rpc with the paired device's token over kept-alive connections; the command's body
-- comes from PELLAKIN_BENCH_BODY.
wrk.method = "POST"
wrk.body = os.getenv("PELLAKIN_BENCH_BODY") or '{"cmd":"get_settings"}'
wrk.headers["Content-Type"] = "application/json"
local token = os.getenv("PELLAKIN_BENCH_TOKEN")
if token then wrk.headers["Authorization"] = "Bearer " .. token end
