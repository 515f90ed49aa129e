/*
 * Counts open endpoint connections in a Core shared by the Admission and by every Slot and
 * precheck it hands out, all guarded by one mutex. try_admit checks the limits and counts a new
 * Slot, and the Slot's destructor gives the place back, so a Slot may outlive the Admission.
 * surely_refused returns closures that read the same counters without taking a place.
 */
#include "ipc_server/admission.hpp"

#include <utility>

namespace ambrix_agent::ipc_server {

struct Admission::Slot::Core {
    explicit Core(Limits l) : limits(l) {}
    const Limits limits;
    mutable std::mutex mtx;
    std::size_t open = 0;
    std::size_t unprivileged = 0;
    // An entry is erased when its count reaches zero, so the map holds only users with open
    // connections.
    std::unordered_map<std::uint32_t, std::size_t> per_user;  // unprivileged only

    // With `mtx` held: room for one more unprivileged peer of `uid`, the total aside.
    bool admits_unprivileged(std::uint32_t uid) const {
        // std::min keeps the subtraction from wrapping: total 32 and reserved 8 leave 24 shared
        // places, while reserved 40 leaves 0.
        const std::size_t shared = limits.total - std::min(limits.reserved, limits.total);
        if (unprivileged >= shared) return false;
        auto it = per_user.find(uid);
        return it == per_user.end() || it->second < limits.per_user;
    }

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

// Moving empties other.core_, so the moved-from Slot's destructor releases nothing and each place
// is released once.
Admission::Slot::Slot(Slot&& other) noexcept
    : core_(std::move(other.core_)), privileged_(other.privileged_), uid_(other.uid_) {}

Admission::Slot::~Slot() {
    if (core_) core_->release(privileged_, uid_);
}

Admission::Admission(Limits limits) : core_(std::make_shared<Slot::Core>(limits)) {}

std::optional<Admission::Slot> Admission::try_admit(const PeerIdentity& peer) {
    Slot::Core& c = *core_;
    std::lock_guard lk(c.mtx);
    // The total applies to everyone; privileged peers skip only the shared-pool and per-user
    // checks.
    if (c.open >= c.limits.total) return std::nullopt;
    if (!peer.privileged) {
        if (!c.admits_unprivileged(peer.uid)) return std::nullopt;
        ++c.per_user[peer.uid];
        ++c.unprivileged;
    }
    ++c.open;
    return Slot(core_, peer.privileged, peer.uid);
}

AdmissionPrecheck Admission::surely_refused() const {
    AdmissionPrecheck check;
    // Each closure holds its own shared_ptr to Core, so it stays valid after the Admission is
    // gone.
    check.full = [core = core_] {
        std::lock_guard lk(core->mtx);
        return core->open >= core->limits.total;
    };
    check.unprivileged_refused = [core = core_](std::uint32_t uid) {
        std::lock_guard lk(core->mtx);
        return !core->admits_unprivileged(uid);
    };
    return check;
}

std::size_t Admission::open() const {
    std::lock_guard lk(core_->mtx);
    return core_->open;
}

}  // namespace ambrix_agent::ipc_server
