// Handing memory back to the system after a backlog.
#pragma once

namespace quillmere {

// Returns to the system the memory the allocator keeps free after a burst of allocations (a
// backlog drained, say), which it would otherwise hold on to: it grows its heap for the burst
// and keeps the freed pages. Costs a walk over the allocator's free lists, so it is for the
// end of a backlog, not for every batch. Any thread.
void give_back_memory();

}  // namespace quillmere
