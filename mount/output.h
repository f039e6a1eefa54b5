// When what quibfs prints on standard output (the lookup's "Table index: N" lines) is
// written out: in batches, behind the requests that printed it.
#pragma once

// Starts the thread that writes printed lines out (called when the mount begins, in the
// process that serves it, so that the first request does not wait for it to start).
void quib_output_start() noexcept;
// Called after every request, under the callbacks' lock: what the request printed is written
// out within OUTPUT_DELAY_MS, together with what other requests print meanwhile. The first
// call starts the thread that writes it out.
void quib_output_pending() noexcept;
// Writes out everything printed so far and stops that thread (at the end of the mount).
void quib_output_finish() noexcept;

// How long printed lines may wait in the buffer before they are written out.
inline constexpr int OUTPUT_DELAY_MS = 50;
