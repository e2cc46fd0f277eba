// The allocator's settings, and handing memory back to the system after a backlog.
#pragma once

namespace quillmere {

// Sets the allocator up for a long-running process with a few threads, before the first thread
// beyond the main one starts. All threads share one arena: with one per thread (the default
// allows eight a core), each arena keeps the memory its thread freed, and on a busy machine,
// where threads run late and backlogs come and go, that adds up to several MiB held for nothing.
// The threads allocate little once running (their buffers are kept), and the per-thread caches
// take the small allocations without the arena's lock. Allocations of 256 KiB and more are
// mapped on their own and unmapped when freed, so a buffer a backlog grew is given back with
// it; the allocator would otherwise raise that threshold to the largest block freed.
void configure_allocator();

// Returns to the system the memory the allocator keeps free after a burst of allocations (a
// backlog drained, say), which it would otherwise hold on to: it grows its heap for the burst
// and keeps the freed pages. Costs a walk over the allocator's free lists, so it is for the
// end of a backlog, not for every batch. Any thread.
void give_back_memory();

}  // namespace quillmere
