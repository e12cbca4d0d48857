// What the two builds of the settings program differ in: the kernel devices
// they look for, their dialog and the ids of their four strings.
#pragma once

namespace settings {

struct BuildTable {
    const char* kernel_prefix;
    int dialog;
    int title;
    int cannot_open;
    int in_use;
    int power_cycle;
};

// The build's own table (build_table.cpp, by TVCF_BUILD).
extern const BuildTable kBuild;

}  // namespace settings
