// Who belongs to a group, from the system's user and group databases (/etc/passwd and /etc/group,
// or whatever the name service is set up to ask).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/error.hpp"

namespace quarrydon {

// What the databases say about one user and one group.
struct GroupFacts {
    std::string user_name;    // the user's login name
    gid_t primary_group = 0;  // the user's primary group
    gid_t group = 0;          // the group asked about
    std::string group_name;
    std::vector<std::string> members;      // the group's listed members
    bool primary_of_another_user = false;  // another user has this group as primary group
};

// The facts for user and group. Fails when either has no entry, or a database cannot be read.
// Looking for other users walks the whole user database; callers ask only when they must.
Result<GroupFacts> group_facts(uid_t user, gid_t group);

}  // namespace quarrydon
