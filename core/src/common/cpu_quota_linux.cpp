// The kernel's side of cpu_quota.hpp: the affinity mask and the cgroup files
// of the running process. Other systems have neither: there nothing is read
// and the pool falls back to the machine's processors.

#include "common/cpu_quota.hpp"

#ifdef __linux__

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

namespace velmo::cpu_quota {
namespace {

std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return text.str();
}

// The folder one level up, or nothing at the mount point itself.
std::optional<std::string> parent_within(const std::string& folder, const std::string& top) {
    if (folder.size() <= top.size()) return std::nullopt;
    const std::size_t slash = folder.find_last_of('/');
    if (slash == std::string::npos || slash < top.size()) return std::nullopt;
    return folder.substr(0, std::max(slash, top.size()));
}

// The smallest quota of the folders from `folder` up to the mount point:
// a parent's quota limits every group below it.
template <class QuotaAt>
std::optional<std::size_t> smallest_upwards(const Mount& mount, std::string folder,
                                            QuotaAt&& quota_at) {
    std::optional<std::size_t> smallest;
    for (std::optional<std::string> at = folder; at; at = parent_within(*at, mount.point)) {
        if (const auto q = quota_at(*at)) smallest = smallest ? std::min(*smallest, *q) : *q;
    }
    return smallest;
}

std::optional<std::size_t> quota_of_hierarchy(const std::string& cgroups,
                                              const std::string& mounts, bool v2) {
    const auto path = cgroup_path(cgroups, v2);
    const auto mount = cgroup_mount(mounts, v2);
    if (!path || !mount) return std::nullopt;
    // A container may show only its own group at the mount point while the
    // path names it as the host sees it: then the mount point is the group.
    const std::string folder = folder_of(*mount, *path).value_or(mount->point);
    return smallest_upwards(*mount, folder, [v2](const std::string& at) {
        if (v2) {
            const auto max = read_file(at + "/cpu.max");
            return max ? from_cpu_max(*max) : std::nullopt;
        }
        const auto quota = read_file(at + "/cpu.cfs_quota_us");
        const auto period = read_file(at + "/cpu.cfs_period_us");
        return quota && period ? from_cfs(*quota, *period) : std::nullopt;
    });
}

}  // namespace

std::optional<std::size_t> read_quota() {
    const auto cgroups = read_file("/proc/self/cgroup");
    const auto mounts = read_file("/proc/self/mountinfo");
    if (!cgroups || !mounts) return std::nullopt;
    std::optional<std::size_t> quota;
    for (bool v2 : {true, false}) {
        if (const auto q = quota_of_hierarchy(*cgroups, *mounts, v2)) {
            quota = quota ? std::min(*quota, *q) : *q;
        }
    }
    return quota;
}

std::optional<std::size_t> affinity_processors() {
    // The mask may be wider than the default cpu_set_t on machines with more
    // than 1024 processors: grow it until the kernel accepts it.
    for (std::size_t n = 1024; n <= (std::size_t{1} << 20); n *= 2) {
        cpu_set_t* set = CPU_ALLOC(n);
        if (set == nullptr) return std::nullopt;
        const std::size_t bytes = CPU_ALLOC_SIZE(n);
        CPU_ZERO_S(bytes, set);
        const int rc = sched_getaffinity(0, bytes, set);
        const int count = rc == 0 ? CPU_COUNT_S(bytes, set) : 0;
        CPU_FREE(set);
        if (rc == 0) return count > 0 ? std::optional<std::size_t>(count) : std::nullopt;
        if (errno != EINVAL) return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace velmo::cpu_quota

#else

namespace velmo::cpu_quota {

std::optional<std::size_t> read_quota() { return std::nullopt; }
std::optional<std::size_t> affinity_processors() { return std::nullopt; }

}  // namespace velmo::cpu_quota

#endif
