#pragma once
// Progress posts of the toolkit's workers, at most one per interval for each kind of worker
// in the module, so that a fast loop cannot flood the receiving window's queue.

#include <atomic>
#include <cstdint>

#include "Platform/Messages.h"
#include "Platform/Time.h"

namespace cloudtools {

// Posts when `window` is set and the interval since the last post through `next` has passed;
// `next` holds the first moment (tick count, ms) of the next allowed post.
inline void PostThrottled(std::atomic<uint64_t>& next, uint64_t intervalMs, platform::WindowHandle window,
                          uint32_t message, uint64_t wParam, int64_t lParam)
{
    if (!window)
        return;
    const uint64_t now = platform::GetTickCount64();
    uint64_t due = next.load();
    if (now <= due || !next.compare_exchange_strong(due, now + intervalMs))
        return;
    platform::PostMessage(window, message, wParam, lParam);
}

}  // namespace cloudtools
