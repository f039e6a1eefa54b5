// Space no entry references, found by the check's walk of the loaded image: its count, and
// reuse turned on with it.
#include "rescue/unreferenced.h"

#include <cerrno>
#include <vector>

#include "disk/disk_controller.h"
#include "rescue/check.h"

namespace {

// The runs below next_free_sector that no entry of the loaded image references, or -errno;
// -EUCLEAN when the check finds damage (with `refuse_damage`).
int unreferenced_runs(std::vector<Sector_Run>& runs, bool refuse_damage)
{
    if (!disk)
        return -EBADF;
    Check_Report report;
    const int found = quib_disk_check(report, runs);
    return refuse_damage && found != 0 ? -EUCLEAN : 0;
}

} // namespace

int quib_disk_enable_reuse()
{
    if (int rc = quib_disk_reuse_refusal(); rc != 0 || quib_disk_reuse_enabled())
        return rc;
    std::vector<Sector_Run> runs;
    if (int rc = unreferenced_runs(runs, true); rc != 0)
        return rc;
    return quib_disk_enable_reuse(runs);
}

int quib_disk_count_unreferenced(uint64_t& sectors)
{
    sectors = 0;
    std::vector<Sector_Run> runs;
    if (int rc = unreferenced_runs(runs, false); rc != 0)
        return rc;
    for (const Sector_Run& r : runs)
        sectors += r.count;
    return 0;
}
