-- POST /rpc get_settings with the paired device's token, over kept-alive connections.
wrk.method = "POST"
wrk.body = '{"cmd":"get_settings"}'
wrk.headers["Content-Type"] = "application/json"
local token = os.getenv("PELLAKIN_BENCH_TOKEN")
if token then wrk.headers["Authorization"] = "Bearer " .. token end
