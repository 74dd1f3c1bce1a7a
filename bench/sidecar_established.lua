-- wrk script for keep-alive rounds: each connection's first request waits
-- until WARMUP_MS (1000) after the start, so that the round measures
-- requests on established connections, not the burst of every connection's
-- TLS handshake at once (as h2load's --warm-up-time does for sidecar_h2.sh).
-- wrk starts a request's clock when it writes it, so the hold is not counted.
-- Prints one line: "established REQUESTS SECONDS REQ_PER_S P50_US P99_US FAILED",
-- the rate over the time after the hold, FAILED counting socket errors and
-- answers other than 2xx/3xx.
local ffi = require("ffi")
ffi.cdef [[
  struct wrk_timespec { long sec; long nsec; };
  int clock_gettime(int clock, struct wrk_timespec* ts);
]]
local clockMonotonic = 1
local ts = ffi.new("struct wrk_timespec")
local function nowMs()
  ffi.C.clock_gettime(clockMonotonic, ts)
  return tonumber(ts.sec) * 1000 + tonumber(ts.nsec) / 1e6
end

local warmupMs = tonumber(os.getenv("WARMUP_MS") or "1000")
local openAt

function init(args)
  openAt = nowMs() + warmupMs
end

function delay()
  local left = openAt - nowMs()
  return left > 0 and math.ceil(left) or 0
end

function done(summary, latency, requests)
  local seconds = summary.duration / 1e6 - warmupMs / 1000
  local e = summary.errors
  local failed = e.connect + e.read + e.write + e.status + e.timeout
  io.write(string.format("established %d %.3f %.2f %d %d %d\n", summary.requests, seconds,
    summary.requests / seconds, latency:percentile(50), latency:percentile(99), failed))
end
