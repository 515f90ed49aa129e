#include <gtest/gtest.h>
#include <unistd.h>

#include "ipc_server/unix.hpp"

namespace ambrix_agent::ipc_server {
namespace {

TEST(PeerPrivilege, GroupRules) {
    const GroupEntry group{990, {"alice", "bob"}};
    struct Case {
        std::uint32_t gid;
        std::optional<GroupEntry> group;
        std::optional<std::string> user;
        bool want;
    };
    const std::vector<Case> cases = {
        {990, group, "mallory", true},      // effective gid is the group's
        {100, group, "alice", true},        // listed by name, other gid
        {100, group, "alicex", false},      // names compare whole
        {100, group, "Alice", false},       // and byte for byte
        {100, group, std::nullopt, false},  // no user entry: the gid alone decides
        {990, group, std::nullopt, true},
        {990, std::nullopt, "alice", false},  // no group on the host
        {100, GroupEntry{990, {}}, "alice", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(privileged_by_group(c.gid, c.group, c.user), c.want)
            << c.gid << " " << c.user.value_or("-");
    }
}

TEST(PeerPrivilege, RootIsPrivilegedAndEveryPeerIsNamed) {
    auto peer = identify_peer(0, 0, static_cast<std::int32_t>(::getpid()), "no-such-group-here");
    EXPECT_TRUE(peer.privileged);
    EXPECT_EQ(peer.who, "uid=0 gid=0");
    ASSERT_TRUE(peer.subject);
    EXPECT_EQ(peer.subject->pid, ::getpid());
    EXPECT_EQ(peer.subject->uid, 0u);

    auto other = identify_peer(4242, 77, 0, "no-such-group-here");
    EXPECT_FALSE(other.privileged);
    EXPECT_EQ(other.who, "uid=4242 gid=77");
    EXPECT_EQ(other.uid, 4242u);
    EXPECT_FALSE(other.subject);  // pid 0: not visible to us
    EXPECT_FALSE(lookup_group("no-such-group-here"));
}

}  // namespace
}  // namespace ambrix_agent::ipc_server
