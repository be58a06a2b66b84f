-- Sliding-window limit.
-- KEYS[1] window sorted set
-- ARGV[1] window length in seconds, ARGV[2] limit,
-- ARGV[3] now (Unix seconds with fraction), ARGV[4] member
-- Reply: {1, count} when admitted (count includes this event),
--        {0, count} when refused (the set is left as trimmed).
local key = KEYS[1]
local window = tonumber(ARGV[1])
local limit = tonumber(ARGV[2])
local now = tonumber(ARGV[3])
local member = ARGV[4]

redis.call('ZREMRANGEBYSCORE', key, '-inf', now - window)
local count = redis.call('ZCARD', key)
if count >= limit then
  return {0, count}
end
redis.call('ZADD', key, now, member)
redis.call('EXPIRE', key, math.ceil(window))
return {1, count + 1}
