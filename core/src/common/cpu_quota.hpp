#pragma once
// How many processors this process may keep busy: the processors of its
// affinity mask (taskset, a cluster scheduler's CPU set), capped by a cgroup
// CPU quota where one is set (a container's --cpus). A pool with a thread per
// processor of the machine would oversubscribe such a share.
//
// Only the parsing lives here, over texts and a file reader handed in, so
// that every form it meets can be tested without the files; the operating
// system's side (platform_posix.cpp) reads them.

#include <cstddef>
#include <cstdint>
#include <functional>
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

// Reads a whole file of the kernel's, or nothing where it cannot.
using ReadFile = std::function<std::optional<std::string>(const std::string& path)>;

// The smallest quota on the way from this process's cgroup up to the top of
// what is visible, in the v2 hierarchy and the v1 "cpu" one alike (a quota
// of a parent group limits every group below it); nothing where none is set
// or nothing can be read. The two texts are /proc/self/cgroup and
// /proc/self/mountinfo.
std::optional<std::size_t> smallest_quota(const std::string& proc_self_cgroup,
                                          const std::string& proc_self_mountinfo,
                                          const ReadFile& read);

// min(affinity, quota), each where known, else `machine` (the logical
// processors of the machine); at least 1.
std::size_t usable_processors(std::size_t machine, std::optional<std::size_t> affinity,
                              std::optional<std::size_t> quota);

}  // namespace velmo::cpu_quota
