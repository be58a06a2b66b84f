-- Counts one failure; every third failure escalates the cooldown one step.
-- KEYS[1] cooldown hash, ARGV[1] now (whole Unix seconds)
-- Reply: {1, new level, cooldown seconds} when escalated, else {0, level, 0}.
local ladder = {60, 300, 900, 1800, 3600}
local maxLevel = #ladder - 1
local key = KEYS[1]
local now = tonumber(ARGV[1])

local failures = redis.call('HINCRBY', key, 'failures', 1)
local level = tonumber(redis.call('HGET', key, 'level')) or 0
if failures >= 3 then
  -- The length is taken before the level rises: the first escalation is the gentlest.
  local cooldown = ladder[math.max(0, math.min(level, maxLevel)) + 1]
  redis.call('HSET', key, 'until', now + cooldown)
  if level < maxLevel then
    level = level + 1
  end
  redis.call('HSET', key, 'level', level)
  redis.call('HSET', key, 'failures', 0)
  redis.call('EXPIRE', key, 86400)
  return {1, level, cooldown}
end
redis.call('EXPIRE', key, 86400)
return {0, level, 0}
