-- Decaying reputation score.
-- KEYS[1] reputation hash
-- ARGV[1] now (whole Unix seconds), ARGV[2] delta, ARGV[3] decay per hour,
-- ARGV[4] baseline, ARGV[5] lower bound, ARGV[6] upper bound
-- The score drifts towards the baseline by decay points per hour since the
-- last update, then moves by delta and is held within the bounds.
-- Reply: the stored score as text.
local key = KEYS[1]
local now = tonumber(ARGV[1])
local delta = tonumber(ARGV[2])
local decay = tonumber(ARGV[3])
local baseline = tonumber(ARGV[4])
local lower = tonumber(ARGV[5])
local upper = tonumber(ARGV[6])

-- tonumber also reads "nan", "inf" and hexadecimal text: a stored value
-- counts only when it is a finite number, anything else is missing. A NaN
-- score would otherwise stick for ever, since no comparison moves it.
local function finite(text)
  local n = tonumber(text)
  if n == nil or n ~= n or n == math.huge or n == -math.huge then
    return nil
  end
  return n
end

local score = finite(redis.call('HGET', key, 'score')) or baseline
local ts = finite(redis.call('HGET', key, 'ts')) or now
local dt = now - ts
if dt > 0 and decay > 0 then
  local move = decay * dt / 3600
  if score > baseline then
    score = math.max(baseline, score - move)
  elseif score < baseline then
    score = math.min(baseline, score + move)
  end
end
score = score + delta
if score < lower then
  score = lower
end
if score > upper then
  score = upper
end
redis.call('HSET', key, 'score', score, 'ts', now)
redis.call('EXPIRE', key, 604800)
return tostring(score)
