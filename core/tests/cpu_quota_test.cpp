// The processors a process may use: the cgroup files and the affinity mask.

#include <sched.h>

#include <string>

#include <gtest/gtest.h>

#include "common/cpu_quota.hpp"

namespace velmo::cpu_quota {
namespace {

struct CpuMaxCase {
    const char* text;
    std::optional<std::size_t> processors;
};

TEST(CpuQuota, CgroupTwoCpuMax) {
    const CpuMaxCase cases[] = {
        {"max 100000\n", std::nullopt},
        {"200000 100000\n", 2},
        {"150000 100000", 1},     // rounded down
        {"50000 100000\n", 1},    // at least one
        {"800000 100000\n", 8},
        {"", std::nullopt},
        {"garbage", std::nullopt},
        {"100000 0\n", std::nullopt},
        {"-1 100000\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(from_cpu_max(c.text), c.processors) << c.text;
}

TEST(CpuQuota, CgroupOneCfs) {
    EXPECT_EQ(from_cfs("-1\n", "100000\n"), std::nullopt);
    EXPECT_EQ(from_cfs("400000\n", "100000\n"), 4u);
    EXPECT_EQ(from_cfs("250000", "100000"), 2u);
    EXPECT_EQ(from_cfs("1000", "100000"), 1u);
    EXPECT_EQ(from_cfs("x", "100000"), std::nullopt);
    EXPECT_EQ(from_cfs("100000", "0"), std::nullopt);
}

constexpr const char* kHybridCgroups =
    "9:name=systemd:/user.slice\n"
    "4:memory:/job/42\n"
    "2:cpu,cpuacct:/job/42\n"
    "0::/user.slice/job:42\n";

TEST(CpuQuota, ThePathOfEachHierarchy) {
    EXPECT_EQ(cgroup_path(kHybridCgroups, true), std::optional<std::string>("/user.slice/job:42"));
    EXPECT_EQ(cgroup_path(kHybridCgroups, false), std::optional<std::string>("/job/42"));
    EXPECT_EQ(cgroup_path("0::/\n", false), std::nullopt);
    EXPECT_EQ(cgroup_path("3:cpuset:/a\n", false), std::nullopt);  // cpuset is not cpu
    EXPECT_EQ(cgroup_path("", true), std::nullopt);
}

constexpr const char* kMountinfo =
    "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "33 32 0:30 /job /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
    "35 32 0:32 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset\n"
    "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";

TEST(CpuQuota, WhereEachHierarchyIsMounted) {
    const auto v1 = cgroup_mount(kMountinfo, false);
    ASSERT_TRUE(v1.has_value());
    EXPECT_EQ(v1->point, "/sys/fs/cgroup/cpu,cpuacct");
    EXPECT_EQ(v1->root, "/job");
    const auto v2 = cgroup_mount(kMountinfo, true);
    ASSERT_TRUE(v2.has_value());
    EXPECT_EQ(v2->point, "/sys/fs/cgroup/unified");
    EXPECT_EQ(cgroup_mount("35 32 0:32 / /c rw - cgroup cgroup rw,cpuset\n", false),
              std::nullopt);
}

TEST(CpuQuota, TheFolderOfAGroup) {
    const Mount whole{"/sys/fs/cgroup", "/"};
    EXPECT_EQ(folder_of(whole, "/a/b"), std::optional<std::string>("/sys/fs/cgroup/a/b"));
    EXPECT_EQ(folder_of(whole, "/"), std::optional<std::string>("/sys/fs/cgroup"));
    const Mount part{"/sys/fs/cgroup/cpu", "/job"};
    EXPECT_EQ(folder_of(part, "/job/42"), std::optional<std::string>("/sys/fs/cgroup/cpu/42"));
    EXPECT_EQ(folder_of(part, "/job"), std::optional<std::string>("/sys/fs/cgroup/cpu"));
    EXPECT_EQ(folder_of(part, "/jobs/42"), std::nullopt);
    EXPECT_EQ(folder_of(part, "/other"), std::nullopt);
}

TEST(CpuQuota, ThisProcessGetsWhatItsAffinityAllows) {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    const std::size_t mask = static_cast<std::size_t>(CPU_COUNT(&set));
    EXPECT_EQ(affinity_processors(), std::optional<std::size_t>(mask));
    const std::size_t usable = usable_processors(1000);
    EXPECT_GE(usable, 1u);
    EXPECT_LE(usable, mask);
    if (const auto quota = read_quota()) {
        EXPECT_LE(usable, *quota);
    }
}

}  // namespace
}  // namespace velmo::cpu_quota
