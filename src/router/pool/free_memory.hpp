#pragma once
// The allocator keeps what a burst of transfers freed, so a router would hold its peak long
// after the traffic is gone: once enough lies free, it goes back to the system.

namespace ostrel::router::pool {

// Cheap when little is free; safe from any thread.
void release_free_memory();

} // namespace ostrel::router::pool
