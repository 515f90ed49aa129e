/*
 * Keeps the refusal table behind one mutex shared by the two ends that denied_queue() makes.
 * send() folds each refusal into a matching entry or adds one, and once kDeniedEntries entries
 * exist crowd() decides which peer loses a place, moving displaced counts into per-peer overflow
 * records. The receiver drains with take() and take_overflow(), returns unaudited entries with
 * put_back(), and close() makes later sends report false.
 */
#include "ipc_server/denied_audit.hpp"

#include <algorithm>
#include <iterator>
#include <mutex>

namespace ambrix_agent::ipc_server::backend {

namespace {

// Clamps instead of wrapping: with total at max − 1 and more 5, 5 > 1 holds and total becomes max.
void add_saturating(std::uint64_t& total, std::uint64_t more) {
    total = more > std::numeric_limits<std::uint64_t>::max() - total
                ? std::numeric_limits<std::uint64_t>::max()
                : total + more;
}

// The count is not compared: equal peer, kind and device make one entry.
bool same_refusal(const DeniedCommand& a, std::uint32_t uid, std::string_view device_uid,
                  std::uint8_t kind) {
    return a.uid == uid && a.kind == kind && a.device_uid == device_uid;
}

}  // namespace

struct detail::DeniedCore {
    mutable std::mutex mtx;
    bool closed = false;
    std::vector<DeniedCommand> entries;    // in the order their first refusal came
    std::vector<DeniedOverflow> overflow;  // in the order the peers were first left out

    // At most kDeniedEntries peers get a named record; further peers' counts join the one record
    // without a uid, made when first needed. `return o.uid` tests whether the optional holds a
    // uid.
    void left_out(std::uint32_t uid, std::uint64_t count) {
        auto apart = std::find_if(overflow.begin(), overflow.end(),
                                  [&](const DeniedOverflow& o) { return o.uid == uid; });
        if (apart == overflow.end()) {
            const auto named = std::count_if(overflow.begin(), overflow.end(),
                                             [](const DeniedOverflow& o) { return o.uid; });
            const bool room = static_cast<std::size_t>(named) < kDeniedEntries;
            apart = room ? overflow.end()
                         : std::find_if(overflow.begin(), overflow.end(),
                                        [](const DeniedOverflow& o) { return !o.uid; });
            if (apart == overflow.end()) {
                overflow.push_back(DeniedOverflow{room ? std::optional(uid) : std::nullopt, count});
                return;
            }
        }
        add_saturating(apart->count, count);
    }

    // A new kind of refusal while the table is full: it takes the place of the newest entry of
    // a peer with the most entries, when that peer has more than this one; otherwise the
    // refusal is only counted for this peer.
    void crowd(std::uint32_t uid, std::string_view device_uid, std::uint8_t kind) {
        // A sorted copy of the entries' uids, so held() counts a peer with equal_range and the
        // loop finds the largest run, most.
        std::vector<std::uint32_t> peers;
        peers.reserve(entries.size());
        for (const auto& e : entries) peers.push_back(e.uid);
        std::sort(peers.begin(), peers.end());
        const auto held = [&](std::uint32_t peer) {
            const auto [from, to] = std::equal_range(peers.begin(), peers.end(), peer);
            return static_cast<std::size_t>(to - from);
        };
        std::size_t most = 0;
        for (auto at = peers.begin(); at != peers.end();) {
            const auto next = std::upper_bound(at, peers.end(), *at);
            most = std::max(most, static_cast<std::size_t>(next - at));
            at = next;
        }
        // Example: A holds 40 of 64 entries, B 24. A new kind from A (40 ≥ 40) is only counted in
        // A's overflow; one from C (0 < 40) takes the place of A's newest entry.
        if (held(uid) >= most) {
            left_out(uid, 1);
            return;
        }
        // Here held(uid) < most, so most > 0 and some entry belongs to a peer holding most:
        // find_if cannot reach rend(). On a tie, the newest entry of any such peer goes.
        const auto newest =
            std::find_if(entries.rbegin(), entries.rend(),
                         [&](const DeniedCommand& e) { return held(e.uid) == most; });
        // The whole count moves to the peer's overflow, so no refusal goes uncounted;
        // next(newest).base() is the forward iterator to the same entry.
        left_out(newest->uid, newest->count);
        entries.erase(std::next(newest).base());
        entries.push_back(DeniedCommand{std::string(device_uid), kind, uid, 1});
    }
};

bool DeniedSender::send(std::uint32_t uid, std::string_view device_uid, std::uint8_t kind) const {
    auto& c = *core_;
    std::lock_guard lk(c.mtx);
    if (c.closed) return false;
    for (auto& e : c.entries) {
        if (same_refusal(e, uid, device_uid, kind)) {
            add_saturating(e.count, 1);
            return true;
        }
    }
    if (c.entries.size() >= kDeniedEntries)
        c.crowd(uid, device_uid, kind);
    else
        c.entries.push_back(DeniedCommand{std::string(device_uid), kind, uid, 1});
    return true;
}

// What the old audit still held is dropped, and its senders get false from then on.
DeniedReceiver& DeniedReceiver::operator=(DeniedReceiver&& other) noexcept {
    if (this != &other) {
        (void)close();
        core_ = std::move(other.core_);
    }
    return *this;
}

// The remains are discarded; a caller that wants them calls close() first.
DeniedReceiver::~DeniedReceiver() {
    (void)close();
}

DeniedRemains DeniedReceiver::close() {
    // A moved-from receiver has no core, so closing it yields nothing.
    if (!core_) return {};
    std::lock_guard lk(core_->mtx);
    core_->closed = true;
    return DeniedRemains{std::exchange(core_->entries, {}), std::exchange(core_->overflow, {})};
}

std::vector<DeniedCommand> DeniedReceiver::take(std::size_t max) {
    auto& c = *core_;
    std::lock_guard lk(c.mtx);
    const auto n = static_cast<std::ptrdiff_t>(std::min(max, c.entries.size()));
    std::vector<DeniedCommand> out(std::make_move_iterator(c.entries.begin()),
                                   std::make_move_iterator(c.entries.begin() + n));
    c.entries.erase(c.entries.begin(), c.entries.begin() + n);
    return out;
}

// Dropped after close(). Example: an entry of count 4 is taken, the same refusal is counted twice
// meanwhile into a new entry; put_back merges them to 6 and erases the new one.
void DeniedReceiver::put_back(std::vector<DeniedCommand> entries) {
    if (entries.empty()) return;
    auto& c = *core_;
    std::lock_guard lk(c.mtx);
    if (c.closed) return;
    for (auto& back : entries) {
        auto same = std::find_if(c.entries.begin(), c.entries.end(), [&](const DeniedCommand& e) {
            return same_refusal(e, back.uid, back.device_uid, back.kind);
        });
        if (same == c.entries.end()) continue;
        add_saturating(back.count, same->count);
        c.entries.erase(same);
    }
    c.entries.insert(c.entries.begin(), std::make_move_iterator(entries.begin()),
                     std::make_move_iterator(entries.end()));
}

std::vector<DeniedOverflow> DeniedReceiver::take_overflow() {
    std::lock_guard lk(core_->mtx);
    return std::exchange(core_->overflow, {});
}

// Overflow records are not looked at.
bool DeniedReceiver::empty() const {
    std::lock_guard lk(core_->mtx);
    return core_->entries.empty();
}

std::pair<DeniedSender, DeniedReceiver> denied_queue() {
    auto core = std::make_shared<detail::DeniedCore>();
    return {DeniedSender(core), DeniedReceiver(core)};
}

}  // namespace ambrix_agent::ipc_server::backend
