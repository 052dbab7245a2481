-- wrk script for bench/http_bench.sh: prints one line with the latency percentiles of the run, up
-- to the tail, and the request count.
done = function(summary, latency, requests)
  local out = "tail"
  for _, p in ipairs({50, 90, 99, 99.5, 99.9, 99.99}) do
    out = out .. string.format(" p%s=%.1fms", p, latency:percentile(p) / 1000)
  end
  out = out .. string.format(" max=%.1fms n=%d", latency.max / 1000, summary.requests)
  io.write(out .. "\n")
end
