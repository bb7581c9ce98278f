// The CPUs this process may run on, for the tool and the package's core,
// which size their threads by it.
#ifndef LVM_TOOLS_CPUS_H
#define LVM_TOOLS_CPUS_H

#include <algorithm>
#include <thread>

#if defined(__linux__)
#  include <sched.h>
#endif

namespace lvm {

// taskset and cgroups can make these fewer than the machine has, and
// hardware_concurrency() does not know it.
inline unsigned usable_cpus()
{
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace lvm

#endif
