#pragma once
// How many processors this process may keep busy: the processors of its
// affinity mask (taskset, a cluster scheduler's CPU set), capped by a cgroup
// CPU quota where one is set (a container's --cpus). A pool with a thread per
// processor of the machine would oversubscribe such a share.
//
// The readers of the kernel's text files are split from the parsing, so
// that every form the parsing meets can be tested on plain strings.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmo::cpu_quota {

// A CPU quota as a whole number of processors: quota / period rounded down,
// at least 1.
std::size_t processors_of(std::uint64_t quota, std::uint64_t period);

// cgroup v2 `cpu.max`: "max 100000" (no quota) or "150000 100000".
std::optional<std::size_t> from_cpu_max(std::string_view text);

// cgroup v1 `cpu.cfs_quota_us` ("-1": no quota) and `cpu.cfs_period_us`.
std::optional<std::size_t> from_cfs(std::string_view quota, std::string_view period);

// The cgroup path of this process from /proc/self/cgroup: the v2 line
// "0::/path", or with v2 = false the v1 line whose controllers include "cpu"
// ("4:cpu,cpuacct:/path").
std::optional<std::string> cgroup_path(std::string_view proc_self_cgroup, bool v2);

// Where the cgroup hierarchy of the "cpu" controller (v1) or the unified one
// (v2) is mounted, from /proc/self/mountinfo: the mount point and the cgroup
// path that the mount shows at that point (its root).
struct Mount {
    std::string point;
    std::string root;
};
std::optional<Mount> cgroup_mount(std::string_view proc_self_mountinfo, bool v2);

// The folder of `path` under `mount`, or nothing when the path lies outside
// what the mount shows (a container sees only its own part of the tree).
std::optional<std::string> folder_of(const Mount& mount, std::string_view path);

// The smallest quota on the way from this process's cgroup up to the top of
// what is visible, read from the files of the running system; nothing where
// no quota is set or nothing can be read.
std::optional<std::size_t> read_quota();

// The processors of this process's affinity mask, or nothing where it cannot
// be read.
std::optional<std::size_t> affinity_processors();

// min(affinity, quota), falling back to `machine` (the logical processors of
// the machine) for what cannot be read; at least 1.
std::size_t usable_processors(std::size_t machine);

}  // namespace velmo::cpu_quota
