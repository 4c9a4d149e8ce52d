/*
 * Turns the text of the kernel's cgroup files into a processor count. smallest_quota runs the same
 * search over the v2 and the v1 hierarchy: it finds the group's path and the mount, joins them
 * into a folder, and climbs from there to the mount point, keeping the tightest quota it reads.
 * usable_processors then combines that with the affinity count. No state is kept between calls,
 * and text that does not parse counts as no quota rather than as an error.
 */
#include "common/cpu_quota.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

namespace velmo::cpu_quota {
namespace {

std::string_view trim(std::string_view s) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// The whole trimmed text must be one number. from_chars stops at the first character it cannot
// use, so the check on `end` is what rejects "12x"; empty or overflowing text fails through `ec`.
template <class Int>
std::optional<Int> parse_int(std::string_view s) {
    s = trim(s);
    Int v{};
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// The fields of one line, split at `sep`.
std::vector<std::string_view> split(std::string_view line, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = line.find(sep, start);
        // Empty fields are kept, so the result has at least one element even for an empty line,
        // and callers may read element 0 unchecked.
        out.push_back(line.substr(start, at == std::string_view::npos ? line.npos : at - start));
        if (at == std::string_view::npos) return out;
        start = at + 1;
    }
}

// Calls f on each line without its newline until f returns true. A final newline yields no extra
// empty line.
template <class F>
void for_each_line(std::string_view text, F&& f) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        if (f(text.substr(0, end))) return;
        if (end == std::string_view::npos) return;
        text.remove_prefix(end + 1);
    }
}

// Compares whole names, so "cpuacct" or "cpuset" alone does not match.
bool names_cpu_controller(std::string_view controllers) {
    for (std::string_view c : split(controllers, ',')) {
        if (c == "cpu") return true;
    }
    return false;
}

}  // namespace

std::size_t processors_of(std::uint64_t quota, std::uint64_t period) {
    if (period == 0) return 1;
    // 250000 / 100000 gives 2; 50000 / 100000 gives 0, which is raised to 1.
    return static_cast<std::size_t>(std::max<std::uint64_t>(quota / period, 1));
}

std::optional<std::size_t> from_cpu_max(std::string_view text) {
    const auto fields = split(trim(text), ' ');
    if (fields.size() != 2 || fields[0] == "max") return std::nullopt;
    const auto quota = parse_int<std::uint64_t>(fields[0]);
    const auto period = parse_int<std::uint64_t>(fields[1]);
    if (!quota || !period || *period == 0) return std::nullopt;
    return processors_of(*quota, *period);
}

std::optional<std::size_t> from_cfs(std::string_view quota_text, std::string_view period_text) {
    const auto quota = parse_int<std::int64_t>(quota_text);
    const auto period = parse_int<std::int64_t>(period_text);
    // Parsing as signed lets "-1" through to this test, and the test makes the casts below
    // lossless.
    if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
    return processors_of(static_cast<std::uint64_t>(*quota), static_cast<std::uint64_t>(*period));
}

std::optional<std::string> cgroup_path(std::string_view proc_self_cgroup, bool v2) {
    std::optional<std::string> found;
    for_each_line(proc_self_cgroup, [&](std::string_view line) {
        // "id:controllers:path"; the path itself may hold colons.
        const std::size_t first = line.find(':');
        if (first == std::string_view::npos) return false;
        const std::size_t second = line.find(':', first + 1);
        if (second == std::string_view::npos) return false;
        const std::string_view id = line.substr(0, first);
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        const bool match = v2 ? id == "0" && controllers.empty() : names_cpu_controller(controllers);
        if (match) found = std::string(line.substr(second + 1));
        return match;
    });
    return found;
}

std::optional<Mount> cgroup_mount(std::string_view proc_self_mountinfo, bool v2) {
    std::optional<Mount> found;
    for_each_line(proc_self_mountinfo, [&](std::string_view line) {
        // "36 35 98:0 /root /mnt/point opts... - fstype source superopts"
        const std::size_t dash = line.find(" - ");
        if (dash == std::string_view::npos) return false;
        const auto before = split(line.substr(0, dash), ' ');
        const auto after = split(line.substr(dash + 3), ' ');
        if (before.size() < 5 || after.size() < 3) return false;
        const bool match = v2 ? after[0] == "cgroup2"
                              : after[0] == "cgroup" && names_cpu_controller(after[2]);
        if (match) found = Mount{std::string(before[4]), std::string(before[3])};
        return match;
    });
    return found;
}

std::optional<std::string> folder_of(const Mount& mount, std::string_view path) {
    std::string_view root = mount.root;
    if (root == "/") root = "";
    if (path.substr(0, root.size()) != root) return std::nullopt;
    std::string_view rest = path.substr(root.size());
    // A prefix must end at a path boundary: with root "/a/b", path "/a/b/c" leaves "/c", while
    // "/a/bc" leaves "c" and is rejected. The root "/" was emptied above so that the leading slash
    // survives for this test.
    if (!rest.empty() && rest.front() != '/') return std::nullopt;
    if (rest == "/") rest = "";
    return mount.point + std::string(rest);
}

namespace {

// The folder one level up, or nothing at the mount point itself.
std::optional<std::string> parent_within(const std::string& folder, const std::string& top) {
    if (folder.size() <= top.size()) return std::nullopt;
    const std::size_t slash = folder.find_last_of('/');
    // With top "/sys/fs/cgroup" (14 characters), "/sys/fs/cgroup/a" has its last slash at 14 and
    // yields the top itself; a slash any earlier would lead above the mount.
    if (slash == std::string::npos || slash < top.size()) return std::nullopt;
    return folder.substr(0, slash);
}

// An empty value means no limit. Comparing the optionals directly would rank it below every number
// and lose the real quota.
std::optional<std::size_t> smaller(std::optional<std::size_t> a, std::optional<std::size_t> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

std::optional<std::size_t> quota_of_hierarchy(const std::string& cgroups,
                                              const std::string& mounts, bool v2,
                                              const ReadFile& read) {
    const auto path = cgroup_path(cgroups, v2);
    const auto mount = cgroup_mount(mounts, v2);
    if (!path || !mount) return std::nullopt;
    // A container may show only its own group at the mount point while the
    // path names it as the host sees it: then the mount point is the group.
    std::optional<std::string> at = folder_of(*mount, *path).value_or(mount->point);
    std::optional<std::size_t> smallest;
    // A level with no readable quota does not end the climb, since a parent may still set one.
    // Quotas of none, 4 and 2 on the way up give 2.
    for (; at; at = parent_within(*at, mount->point)) {
        if (v2) {
            if (const auto max = read(*at + "/cpu.max")) smallest = smaller(smallest, from_cpu_max(*max));
        } else {
            const auto quota = read(*at + "/cpu.cfs_quota_us");
            const auto period = read(*at + "/cpu.cfs_period_us");
            if (quota && period) smallest = smaller(smallest, from_cfs(*quota, *period));
        }
    }
    return smallest;
}

}  // namespace

std::optional<std::size_t> smallest_quota(const std::string& proc_self_cgroup,
                                          const std::string& proc_self_mountinfo,
                                          const ReadFile& read) {
    // Both hierarchies can be mounted at once, so neither result rules out the other.
    return smaller(quota_of_hierarchy(proc_self_cgroup, proc_self_mountinfo, true, read),
                   quota_of_hierarchy(proc_self_cgroup, proc_self_mountinfo, false, read));
}

std::size_t usable_processors(std::size_t machine, std::optional<std::size_t> affinity,
                              std::optional<std::size_t> quota) {
    std::size_t n = affinity.value_or(machine);
    if (quota) n = std::min(n, *quota);
    // Holds the result at 1 even if `machine` or the affinity count is 0.
    return std::max<std::size_t>(n, 1);
}

}  // namespace velmo::cpu_quota
