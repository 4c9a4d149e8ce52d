// The processors a process may use: the cgroup files and the affinity mask.

#ifdef __linux__
#include <sched.h>
#endif

#include <map>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "common/cpu_quota.hpp"
#include "common/platform.hpp"

namespace velmo::cpu_quota {
namespace {

// The content of a cpu.max file, quota then period, and the processor count it stands for; nullopt
// means that the file sets no usable limit.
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
    // Prints the text on a mismatch, since the rows have no names.
    for (const auto& c : cases) EXPECT_EQ(from_cpu_max(c.text), c.processors) << c.text;
}

// Version 1 keeps quota and period in two files and writes -1 for no limit. The rounding matches
// cpu.max: 250000 / 100000 = 2.5 gives 2, and 1000 / 100000 = 0.01 is raised to 1.
TEST(CpuQuota, CgroupOneCfs) {
    EXPECT_EQ(from_cfs("-1\n", "100000\n"), std::nullopt);
    EXPECT_EQ(from_cfs("400000\n", "100000\n"), 4u);
    EXPECT_EQ(from_cfs("250000", "100000"), 2u);
    EXPECT_EQ(from_cfs("1000", "100000"), 1u);
    EXPECT_EQ(from_cfs("x", "100000"), std::nullopt);
    EXPECT_EQ(from_cfs("100000", "0"), std::nullopt);
}

// Each line is id, controller list and path, separated by colons. The last path contains a colon
// itself, so only the first two may split the line, and cpu has to be found inside the list
// "cpu,cpuacct".
constexpr const char* kHybridCgroups =
    "9:name=systemd:/user.slice\n"
    "4:memory:/job/42\n"
    "2:cpu,cpuacct:/job/42\n"
    "0::/user.slice/job:42\n";

// The flag picks the hierarchy: true for the version 2 line with its empty controller list, false
// for the version 1 line that lists cpu.
TEST(CpuQuota, ThePathOfEachHierarchy) {
    EXPECT_EQ(cgroup_path(kHybridCgroups, true), std::optional<std::string>("/user.slice/job:42"));
    EXPECT_EQ(cgroup_path(kHybridCgroups, false), std::optional<std::string>("/job/42"));
    EXPECT_EQ(cgroup_path("0::/\n", false), std::nullopt);
    EXPECT_EQ(cgroup_path("3:cpuset:/a\n", false), std::nullopt);  // cpuset is not cpu
    EXPECT_EQ(cgroup_path("", true), std::nullopt);
}

// The fourth field is the root of the mount within its hierarchy and the fifth the mount point;
// the file system type and its options follow the lone dash. Here the cpu hierarchy is mounted
// from /job, not from the top.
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

// The mount's root is cut from the front of the group path and the rest is appended to the mount
// point. The cut has to end at a path component: /jobs/42 starts with the letters of /job but lies
// outside it.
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

// A file system of a few cgroup files.
ReadFile files(std::map<std::string, std::string> contents) {
    // The map is moved into the closure, so the reader owns its contents and stays usable after
    // the argument is gone. An unknown path reads as nullopt, standing in for an absent file.
    return [contents = std::move(contents)](const std::string& path) -> std::optional<std::string> {
        const auto it = contents.find(path);
        if (it == contents.end()) return std::nullopt;
        return it->second;
    };
}

// Both mounts have the root "/", so a group path is appended to the mount point unchanged.
constexpr const char* kTwoHierarchies =
    "41 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
    "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";

TEST(CpuQuota, TheSmallestQuotaFromTheGroupUp) {
    const std::string groups = "1:cpu:/job/step\n0::/slice/job\n";
    struct Case {
        const char* name;
        std::map<std::string, std::string> files;
        std::optional<std::size_t> quota;
    };
    // Limits are collected from the group's folder up to the mount point in both hierarchies, and
    // the smallest wins. In the row with both versions, version 2 allows 400000 / 100000 = 4 and
    // the version 1 parent 150000 / 100000 = 1.5, rounded to 1, so the answer is 1.
    const Case cases[] = {
        {"none anywhere", {}, std::nullopt},
        {"none set",
         {{"/sys/fs/cgroup/unified/slice/job/cpu.max", "max 100000\n"},
          {"/sys/fs/cgroup/cpu/job/step/cpu.cfs_quota_us", "-1\n"},
          {"/sys/fs/cgroup/cpu/job/step/cpu.cfs_period_us", "100000\n"}},
         std::nullopt},
        {"v2 on the group", {{"/sys/fs/cgroup/unified/slice/job/cpu.max", "300000 100000\n"}}, 3},
        {"v2 on a parent",
         {{"/sys/fs/cgroup/unified/slice/job/cpu.max", "max 100000\n"},
          {"/sys/fs/cgroup/unified/slice/cpu.max", "200000 100000\n"}},
         2},
        {"v1 on the parent, smaller than v2",
         {{"/sys/fs/cgroup/unified/slice/job/cpu.max", "400000 100000\n"},
          {"/sys/fs/cgroup/cpu/job/cpu.cfs_quota_us", "150000\n"},
          {"/sys/fs/cgroup/cpu/job/cpu.cfs_period_us", "100000\n"}},
         1},
        {"the mount point itself", {{"/sys/fs/cgroup/unified/cpu.max", "500000 100000"}}, 5},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(smallest_quota(groups, kTwoHierarchies, files(c.files)), c.quota) << c.name;
    }
}

TEST(CpuQuota, AContainerSeesOnlyItsOwnGroup) {
    // The path names the group as the host sees it; the mount shows it at the top.
    const std::string groups = "0::/kubepods/pod1/c1\n";
    // No folder /kubepods/pod1/c1 has a file below this mount; the limit is found only because the
    // search also looks at the mount point, where 2.5 rounds down to 2.
    const std::string mounts = "50 40 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n";
    EXPECT_EQ(smallest_quota(groups, mounts, files({{"/sys/fs/cgroup/cpu.max", "250000 100000"}})),
              2u);
}

// The result is the smallest count that is present, and a missing one does not limit. A count of 0
// still yields 1, so a caller can size a pool with it.
TEST(CpuQuota, AffinityCappedByTheQuota) {
    EXPECT_EQ(usable_processors(64, std::nullopt, std::nullopt), 64u);
    EXPECT_EQ(usable_processors(64, 8, std::nullopt), 8u);
    EXPECT_EQ(usable_processors(64, 8, 2), 2u);
    EXPECT_EQ(usable_processors(64, 1, 4), 1u);
    EXPECT_EQ(usable_processors(64, std::nullopt, 3), 3u);
    EXPECT_EQ(usable_processors(0, std::nullopt, std::nullopt), 1u);
}

#ifdef __linux__
TEST(CpuQuota, ThePoolSizeIsWithinTheAffinityMask) {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    const unsigned n = platform::processor_count();
    // Only a range can be checked, as a quota on the machine running the test may push the count
    // below the mask.
    EXPECT_GE(n, 1u);
    EXPECT_LE(n, static_cast<unsigned>(CPU_COUNT(&set)));
}
#endif

}  // namespace
}  // namespace velmo::cpu_quota
