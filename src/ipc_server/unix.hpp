#pragma once

// The endpoint's unix socket: binding it, accepting connections and telling
// who is at the other end of each (the kernel's credentials, the service
// group, the polkit subject).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "ambrix_ipc/transport.hpp"
#include "ipc_server/polkit.hpp"

namespace ambrix_agent::ipc_server {

using ambrix_ipc::transport::ChannelPtr;
using ambrix_ipc::transport::IoError;
using ambrix_ipc::transport::IoResult;

// The group whose members are privileged.
inline constexpr std::string_view kServiceGroup = "ambrix";

// Who is at the other end of a connection; fixed when it is accepted.
struct PeerIdentity {
    std::string who;  // "uid={} gid={}"
    bool privileged = false;
    std::optional<polkit::Subject> subject;
    std::uint32_t uid = 0;  // from the socket credentials
};

// The service group as the group database gives it.
struct GroupEntry {
    std::uint32_t gid = 0;
    std::vector<std::string> members;  // only names that are valid UTF-8
};

// getgrnam_r with a fixed 4096-byte buffer: an entry that does not fit, a
// failed look-up and a missing group are all none.
std::optional<GroupEntry> lookup_group(const std::string& name);
// getpwuid_r with a fixed 4096-byte buffer; none also for a name that is not
// valid UTF-8.
std::optional<std::string> lookup_user_name(std::uint32_t uid);

// The privilege rule for a non-root peer: its effective gid (from the socket
// credentials) is the group's, or its user name is listed as a member.
bool privileged_by_group(std::uint32_t gid, const std::optional<GroupEntry>& group,
                         const std::optional<std::string>& user_name);

// The identity of a peer with these credentials. Root is privileged without
// any look-up; a pid of 0 (not visible to us) gives no polkit subject.
PeerIdentity identify_peer(std::uint32_t uid, std::uint32_t gid, std::int32_t pid,
                           const std::string& group_name);

struct Accepted {
    ChannelPtr stream;
    PeerIdentity peer;
    // Refused by the admission's precheck: every place is taken, or the peer is unprivileged
    // (or gone) and its user can have no more. Only its socket credentials, and whether it is
    // privileged when that was looked up, are known.
    bool refused = false;
    // The peer hung up before it sent a byte: nothing to answer, so it was not identified and
    // has no stream.
    bool gone = false;
};

// What the admission can tell of a peer before it is identified, so that the listener may skip
// the look-ups of one that is refused anyway.
struct AdmissionPrecheck {
    // Every place is taken: refused whoever the peer is.
    std::function<bool()> full;
    // An unprivileged peer of `uid` is refused; a privileged one may still be admitted.
    std::function<bool(std::uint32_t uid)> unprivileged_refused;
};

// How serve() takes connections; a test may stand in for the socket.
class IpcListener {
  public:
    virtual ~IpcListener() = default;
    virtual boost::asio::awaitable<IoResult<Accepted>> accept() = 0;
    // A connection already waiting, taken without suspending; none when
    // there is none (or the listener cannot tell). Lets the accept loop
    // empty a full backlog quickly, so a client is not kept waiting behind
    // a crowd of others that are only dropped.
    virtual std::optional<IoResult<Accepted>> try_accept() { return std::nullopt; }
    // Checks of connections that will be refused anyway: the listener may then skip the
    // look-ups of identifying them, or the rest of them, and mark them refused.
    virtual void skip_identifying(AdmissionPrecheck refused) { (void)refused; }
};

class UnixIpcListener final : public IpcListener {
  public:
    // Binds a listening socket at `path`. An old socket there is removed
    // first; anything else at the path makes the bind fail, untouched. The
    // socket file gets mode 0666 (everybody may connect; requests are
    // checked one by one). The directory is never created.
    static IoResult<std::unique_ptr<UnixIpcListener>> bind(boost::asio::any_io_executor executor,
                                                           const std::filesystem::path& path,
                                                           std::string group_name);
    ~UnixIpcListener() override;

    boost::asio::awaitable<IoResult<Accepted>> accept() override;
    std::optional<IoResult<Accepted>> try_accept() override;
    void skip_identifying(AdmissionPrecheck refused) override;

  private:
    struct Impl;
    IoResult<Accepted> identify(boost::asio::local::stream_protocol::socket socket);
    explicit UnixIpcListener(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace ambrix_agent::ipc_server
