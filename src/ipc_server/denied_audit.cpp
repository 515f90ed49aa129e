#include "ipc_server/denied_audit.hpp"

#include <algorithm>
#include <iterator>
#include <mutex>

namespace ambrix_agent::ipc_server::backend {

namespace {

void add_saturating(std::uint64_t& total, std::uint64_t more) {
    total = more > std::numeric_limits<std::uint64_t>::max() - total
                ? std::numeric_limits<std::uint64_t>::max()
                : total + more;
}

bool same_refusal(const DeniedCommand& a, std::uint32_t uid, std::string_view device_uid,
                  std::uint8_t kind) {
    return a.uid == uid && a.kind == kind && a.device_uid == device_uid;
}

}  // namespace

struct detail::DeniedCore {
    mutable std::mutex mtx;
    bool closed = false;
    std::vector<DeniedCommand> entries;  // in the order their first refusal came
    std::uint64_t unrecorded = 0;        // refusals that found no room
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
    if (c.entries.size() >= kDeniedEntries) {
        add_saturating(c.unrecorded, 1);
        return true;
    }
    c.entries.push_back(DeniedCommand{std::string(device_uid), kind, uid, 1});
    return true;
}

DeniedReceiver& DeniedReceiver::operator=(DeniedReceiver&& other) noexcept {
    if (this != &other) {
        close();
        core_ = std::move(other.core_);
    }
    return *this;
}

DeniedReceiver::~DeniedReceiver() {
    close();
}

void DeniedReceiver::close() {
    if (!core_) return;
    std::lock_guard lk(core_->mtx);
    core_->closed = true;
    core_->entries.clear();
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

std::uint64_t DeniedReceiver::take_unrecorded() {
    std::lock_guard lk(core_->mtx);
    return std::exchange(core_->unrecorded, 0);
}

bool DeniedReceiver::empty() const {
    std::lock_guard lk(core_->mtx);
    return core_->entries.empty();
}

std::pair<DeniedSender, DeniedReceiver> denied_queue() {
    auto core = std::make_shared<detail::DeniedCore>();
    return {DeniedSender(core), DeniedReceiver(core)};
}

}  // namespace ambrix_agent::ipc_server::backend
