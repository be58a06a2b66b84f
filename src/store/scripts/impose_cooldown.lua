-- Escalates the cooldown one step at once; "failures" is left alone.
-- KEYS[1] cooldown hash, ARGV[1] now (whole Unix seconds)
-- Reply: {1, new level, cooldown seconds}.
local ladder = {60, 300, 900, 1800, 3600}
local maxLevel = #ladder - 1
local key = KEYS[1]
local now = tonumber(ARGV[1])

-- tonumber also reads "nan", "inf" and hexadecimal text: a stored value
-- counts only when it is a finite number, anything else is missing.
local function finite(text)
  local n = tonumber(text)
  if n == nil or n ~= n or n == math.huge or n == -math.huge then
    return nil
  end
  return n
end

-- A level written by other tooling is floored and held on the ladder.
local level = math.floor(finite(redis.call('HGET', key, 'level')) or 0)
level = math.max(0, math.min(level, maxLevel))
local cooldown = ladder[level + 1]
redis.call('HSET', key, 'until', now + cooldown)
if level < maxLevel then
  level = level + 1
end
redis.call('HSET', key, 'level', level)
redis.call('EXPIRE', key, 86400)
return {1, level, cooldown}
