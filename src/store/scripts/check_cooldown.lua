-- Cooldown check; never writes.
-- KEYS[1] cooldown hash, ARGV[1] now (whole Unix seconds)
-- Reply: {1, seconds left, level} while cooling down, else {0, 0, 0}.
local key = KEYS[1]
local now = tonumber(ARGV[1])

local untilTs = tonumber(redis.call('HGET', key, 'until')) or 0
if untilTs > now then
  local level = tonumber(redis.call('HGET', key, 'level')) or 0
  return {1, untilTs - now, level}
end
return {0, 0, 0}
