// Reuse of freed sectors: the set of unreferenced runs and its durable stages.
#include <cerrno>

#include "disk/internal.h"

int quib_disk_enable_reuse() { return -ENOSYS; }
bool quib_disk_reuse_enabled() { return false; }
Reuse_Figures quib_disk_reuse_figures() { return {}; }
int quib_disk_count_unreferenced(uint64_t& sectors)
{
    sectors = 0;
    return -ENOSYS;
}
void quib_disk_reuse_tick() {}
