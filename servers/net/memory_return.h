// What the allocator keeps after connections end. Each connection's thread
// allocates from an arena of its own, and the blocks it freed stay resident
// in that arena (only the free top of a heap beyond the trim threshold goes
// back by itself), so a crowd of connections that has gone would still count
// against the process long after. Their ends are noted here; the free pages
// of every arena then go back to the system, at most once every few seconds
// and once more after the last end of a burst.
#pragma once

// Called as a connection's thread is about to end.
void note_connection_ended();
