// Consistency check of a loaded image: the control sector and every reachable entry.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct Check_Report {
    std::vector<std::string> problems; // one line each, naming the path concerned
    uint64_t files = 0;
    uint64_t directories = 0;
    uint64_t blocks = 0;               // data blocks referenced by files
    uint64_t tables = 0;               // directory tables, the master table included
};

// Walks the loaded image read-only. 0 when no problem was found, 1 otherwise.
int quib_disk_check(Check_Report& report);
