#include "platform/user_groups.hpp"

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <mutex>

#include "platform/files.hpp"

namespace quarrydon {
namespace {

// The *_r lookups want a buffer for the entry's strings; a group with many members needs more than
// the usual 1 KiB, so the buffer grows until it fits.
template <class Lookup>
int with_growing_buffer(std::vector<char>& buffer, Lookup&& lookup) {
    buffer.resize(4096);
    while (true) {
        const int err = lookup(buffer.data(), buffer.size());
        if (err != ERANGE || buffer.size() >= (64u << 20)) return err;
        buffer.resize(buffer.size() * 2);
    }
}

std::string lookup_failure(const char* what, unsigned long id, int err) {
    if (err == 0)
        return std::string("No ") + what + " " + std::to_string(id) + " in the system's " + what +
               " database";
    return system_error_text(err);
}

}  // namespace

Result<GroupFacts> group_facts(uid_t user, gid_t group) {
    GroupFacts facts;
    facts.group = group;

    std::vector<char> buffer;
    passwd entry{};
    passwd* found = nullptr;
    int err = with_growing_buffer(buffer, [&](char* data, std::size_t size) {
        return ::getpwuid_r(user, &entry, data, size, &found);
    });
    if (found == nullptr) return fail(lookup_failure("user", user, err));
    facts.user_name = entry.pw_name;
    facts.primary_group = entry.pw_gid;

    struct group group_entry {};
    struct group* group_found = nullptr;
    err = with_growing_buffer(buffer, [&](char* data, std::size_t size) {
        return ::getgrgid_r(group, &group_entry, data, size, &group_found);
    });
    if (group_found == nullptr) return fail(lookup_failure("group", group, err));
    facts.group_name = group_entry.gr_name;
    for (char** member = group_entry.gr_mem; member != nullptr && *member != nullptr; ++member)
        facts.members.emplace_back(*member);

    // The walk's position is one per process, shared by every caller of getpwent.
    static std::mutex walk;
    const std::lock_guard lock(walk);
    ::setpwent();
    while (true) {
        passwd* next = nullptr;
        err = with_growing_buffer(buffer, [&](char* data, std::size_t size) {
            return ::getpwent_r(&entry, data, size, &next);
        });
        if (next == nullptr) break;  // the end (ENOENT), or a database that cannot be read
        if (entry.pw_gid == group && entry.pw_uid != user) {
            facts.primary_of_another_user = true;
            break;
        }
    }
    ::endpwent();
    if (!facts.primary_of_another_user && err != 0 && err != ENOENT)
        return fail(system_error_text(err));
    return facts;
}

}  // namespace quarrydon
