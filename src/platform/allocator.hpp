#pragma once
// How the C library's allocator hands out and returns memory.

namespace qm {

// Keeps large blocks (the written replies of big runs: several MB each) on the heap instead of
// mapping and unmapping them on every call, and grows the heap in larger steps. A page that has
// been handed out and given back is then reused by the next reply instead of being faulted in
// afresh, which is most of the cost of a repeated large reply. Call first thing in main, before
// any thread starts.
void tune_allocator();

// Hands the free pages the allocator keeps (in every arena) back to the system: call after work
// that freed much memory at once, such as a first listing of big runs. Takes a few milliseconds.
void give_back_free_memory();

}  // namespace qm
