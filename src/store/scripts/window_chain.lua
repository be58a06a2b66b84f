-- Sliding-window limits checked in turn as one step, optionally behind a
-- gate and followed by a set addition.
-- ARGV[1] number of windows n, ARGV[2] the value that closes the gate ('' for
-- no gate), ARGV[3] '1' with a set,
-- ARGV[4] now (Unix seconds with fraction), ARGV[5] window member,
-- then for each window its length in seconds and its limit,
-- then with a set the set member and the set's lifetime in seconds.
-- KEYS: the gate (with one), the n window sorted sets, the set (with one).
-- A gate key that holds the closing value stops the call before anything is
-- counted; any other value, or none, lets it through.
-- Each window sheds expired members and counts as the window-limit script
-- does; the first one at its limit refuses, and the windows after it and the
-- set are left alone (the windows before it keep the event). The set gets its
-- member only when every window admitted.
-- Reply: {-1, gate value} when gated;
--        {-2, part, error text, the count of each window before it} when the
--        store refused a command of a part (0 the gate, i the i-th window,
--        n + 1 the set; earlier parts stand);
--        otherwise {1 when every window admitted, else 0; the count of each
--        window checked, in order (including this event where it was
--        admitted); the set's size when it was added to}.
local n = tonumber(ARGV[1])
local now = tonumber(ARGV[4])
local member = ARGV[5]
local part = 0
local k = 1
local reply = {1}

local function run()
  if ARGV[2] ~= '' then
    local v = redis.call('GET', KEYS[1])
    if v == ARGV[2] then
      return {-1, v}
    end
    k = 2
  end
  for i = 1, n do
    part = i
    local key = KEYS[k]
    local window = tonumber(ARGV[4 + 2 * i])
    local limit = tonumber(ARGV[5 + 2 * i])
    redis.call('ZREMRANGEBYSCORE', key, '-inf', now - window)
    local count = redis.call('ZCARD', key)
    if count >= limit then
      reply[1] = 0
      reply[#reply + 1] = count
      return reply
    end
    redis.call('ZADD', key, now, member)
    redis.call('EXPIRE', key, math.ceil(window))
    reply[#reply + 1] = count + 1
    k = k + 1
  end
  if ARGV[3] == '1' then
    part = n + 1
    redis.call('SADD', KEYS[k], ARGV[6 + 2 * n])
    reply[#reply + 1] = redis.call('SCARD', KEYS[k])
    redis.call('EXPIRE', KEYS[k], ARGV[7 + 2 * n])
  end
  return reply
end

local ok, res = pcall(run)
if ok then
  return res
end
if type(res) == 'table' and res.err then
  res = res.err
end
local failed = {-2, part, tostring(res)}
for i = 2, #reply do
  failed[#failed + 1] = reply[i]
end
return failed
