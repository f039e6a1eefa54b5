// Space no entry references, found by the check's walk of the loaded image: its count, and
// reuse turned on with it.
#pragma once

#include <cstdint>

// Turns reuse on for the loaded, writable image: walks its tree once, takes every run of
// sectors between the end of the master table and next_free_sector that no entry references,
// and hands them to quib_disk_enable_reuse. 0, or -errno (reuse stays off): -EUCLEAN when the
// check finds the image damaged (space two entries share must never be freed), -EROFS,
// -EBUSY while files are open; nothing is walked when reuse is refused anyway.
int quib_disk_enable_reuse();

// Without turning anything on: how many sectors below next_free_sector no entry of the
// loaded image references. 0 or -errno.
int quib_disk_count_unreferenced(uint64_t& sectors);
