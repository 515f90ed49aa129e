#include "ipc_server/admission.hpp"

#include <utility>

namespace ambrix_agent::ipc_server {

struct Admission::Slot::Core {
    explicit Core(Limits l) : limits(l) {}
    const Limits limits;
    mutable std::mutex mtx;
    std::size_t open = 0;
    std::size_t unprivileged = 0;
    std::unordered_map<std::uint32_t, std::size_t> per_user;  // unprivileged only

    void release(bool privileged, std::uint32_t uid) {
        std::lock_guard lk(mtx);
        --open;
        if (privileged) return;
        --unprivileged;
        auto it = per_user.find(uid);
        if (it != per_user.end() && --it->second == 0) per_user.erase(it);
    }
};

Admission::Slot::Slot(std::shared_ptr<Core> core, bool privileged, std::uint32_t uid)
    : core_(std::move(core)), privileged_(privileged), uid_(uid) {}

Admission::Slot::Slot(Slot&& other) noexcept
    : core_(std::move(other.core_)), privileged_(other.privileged_), uid_(other.uid_) {}

Admission::Slot::~Slot() {
    if (core_) core_->release(privileged_, uid_);
}

Admission::Admission(Limits limits) : core_(std::make_shared<Slot::Core>(limits)) {}

std::optional<Admission::Slot> Admission::try_admit(const PeerIdentity& peer) {
    Slot::Core& c = *core_;
    std::lock_guard lk(c.mtx);
    if (c.open >= c.limits.total) return std::nullopt;
    if (!peer.privileged) {
        const std::size_t shared = c.limits.total - std::min(c.limits.reserved, c.limits.total);
        if (c.unprivileged >= shared) return std::nullopt;
        auto it = c.per_user.find(peer.uid);
        const std::size_t mine = it == c.per_user.end() ? 0 : it->second;
        if (mine >= c.limits.per_user) return std::nullopt;
        ++c.per_user[peer.uid];
        ++c.unprivileged;
    }
    ++c.open;
    return Slot(core_, peer.privileged, peer.uid);
}

std::function<bool(std::uint32_t)> Admission::surely_refused() const {
    return [core = core_](std::uint32_t uid) {
        std::lock_guard lk(core->mtx);
        if (core->open >= core->limits.total) return true;
        if (uid == 0) return false;
        auto it = core->per_user.find(uid);
        return it != core->per_user.end() && it->second >= core->limits.per_user;
    };
}

std::size_t Admission::open() const {
    std::lock_guard lk(core_->mtx);
    return core_->open;
}

}  // namespace ambrix_agent::ipc_server
