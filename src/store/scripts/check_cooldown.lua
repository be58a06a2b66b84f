-- Cooldown check; never writes.
-- KEYS[1] cooldown hash, ARGV[1] now (whole Unix seconds)
-- Reply: {1, seconds left, level} while cooling down, else {0, 0, 0}.
local maxLevel = 4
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

local untilTs = finite(redis.call('HGET', key, 'until')) or 0
if untilTs > now then
  local level = math.floor(finite(redis.call('HGET', key, 'level')) or 0)
  level = math.max(0, math.min(level, maxLevel))
  return {1, untilTs - now, level}
end
return {0, 0, 0}
