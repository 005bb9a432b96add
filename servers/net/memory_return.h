// What the allocator keeps after connections end. Each connection's thread
// allocates from an arena of its own, and the blocks it freed stay resident
// in that arena (only the free top of a heap beyond the trim threshold goes
// back by itself), so a crowd of connections that has gone would still count
// against the process long after. Their ends are noted here; a thread of its
// own, started and stopped with the servers, then gives the free pages of
// every arena back to the system, at most once every few seconds and once
// more after the last end of a burst.
#pragma once

// Start-up, before the servers: starts the thread (once).
void start_memory_return();
// The end of the process, after the servers: the thread ends and is joined.
void stop_memory_return();
// Called as a connection's thread is about to end; only counts the end and
// wakes the thread when it is due.
void note_connection_ended();
