#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

namespace postwick::cluster {

// Runs pass at once, then once per interval until st is cancelled. Passes
// never overlap and ticks missed while a pass runs are dropped, so a slow
// pass is not followed by a burst of catch-up passes. The wait between passes
// ends as soon as st is cancelled; a pass under way finishes first.
void RunEvery(std::stop_token st, std::chrono::milliseconds interval, const std::function<void()>& pass);

}  // namespace postwick::cluster
