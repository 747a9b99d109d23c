// Test hooks of the dispatch layer: counts of live objects and queued work,
// so tests can check that everything was freed, and switches that make the
// Nth creation of a source or queue fail.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Serial queues not yet freed (the global queue is not counted).
long dispatch_testing_live_queues(void);
// Sources not yet freed (a cancelled source lives until its cancel handler
// has returned).
long dispatch_testing_live_sources(void);
// Work items (blocks, source events, cancel handlers) queued or running.
long dispatch_testing_pending_blocks(void);

// Waits up to timeout_ms for the three counts to reach the given values;
// returns 1 when they did, 0 on time-out.
int dispatch_testing_wait_counts(long queues, long sources, long pending_blocks, int timeout_ms);

// Counting from the next call, the nth dispatch_source_create (or
// dispatch_queue_create) returns null, once; 0 switches it off.
void dispatch_testing_fail_source_create(unsigned long nth);
void dispatch_testing_fail_queue_create(unsigned long nth);

#ifdef __cplusplus
}
#endif
