-- wrk script for the loopback benchmark: one request per connection, the way the launcher page
-- asks for its status. The run script chooses the request through the environment:
--   BENCH_METHOD      POST for the launcher, GET for the static peer (which refuses POST)
--   BENCH_TOKEN       the launcher's per-run token (sent to the peer too, so both heads match)
--   BENCH_STOP_AFTER  when set, each wrk thread stops after this many responses
-- wrk sets "Host: 127.0.0.1:PORT" from the URL. done() prints one machine-readable line.

local method = os.getenv("BENCH_METHOD") or "POST"
local token = os.getenv("BENCH_TOKEN") or ""

wrk.method = method
wrk.headers["Connection"] = "close"
wrk.headers["X-Launcher-Token"] = token
if method == "POST" then
   wrk.headers["Content-Type"] = "application/json"
   wrk.body = "{}"
end

local stop_after = tonumber(os.getenv("BENCH_STOP_AFTER") or "")
if stop_after then
   local answered = 0
   function response(status, headers, body)
      answered = answered + 1
      if answered >= stop_after then
         wrk.thread:stop()
      end
   end
end

function done(summary, latency, requests)
   local e = summary.errors
   io.write(string.format(
      "BENCH requests=%d duration_us=%d p50_us=%d p99_us=%d max_us=%d " ..
      "connect_errors=%d read_errors=%d write_errors=%d status_errors=%d timeouts=%d\n",
      summary.requests, summary.duration, latency:percentile(50), latency:percentile(99),
      latency.max, e.connect, e.read, e.write, e.status, e.timeout))
end
