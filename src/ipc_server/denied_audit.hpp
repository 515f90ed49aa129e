#pragma once

// The audit of UPS commands refused by the privilege rules, between the local endpoint, which
// counts each refusal, and the cloud loop, which writes one audit event per entry. Refusals are
// not queued one by one: each is counted into the entry of its peer, device and command, so a
// peer that is refused over and over costs one entry and one event per audit, however many
// requests it sends. The table is bounded and shared by all peers, but one peer can crowd out
// only its own refusals: when it is full, a peer with fewer entries than the one with the most
// takes the place of one of that peer's.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ambrix_agent::ipc_server::backend {

// One command refused to one peer for one device since the last audit.
struct DeniedCommand {
    std::string device_uid;
    std::uint8_t kind = 0;
    std::uint32_t uid = 0;    // the refused peer
    std::uint64_t count = 1;  // refusals the entry stands for

    friend bool operator==(const DeniedCommand&, const DeniedCommand&) = default;
};

// Refusals of one peer that have no entry: the peer held as many entries as any other when the
// table was full, or its entry was given to a peer with fewer. Only counted; the audit logs them.
struct DeniedOverflow {
    std::optional<std::uint32_t> uid;  // none: peers beyond the bound below, together
    std::uint64_t count = 0;

    friend bool operator==(const DeniedOverflow&, const DeniedOverflow&) = default;
};

// Entries counted apart between two audits, and peers whose overflow is counted apart.
inline constexpr std::size_t kDeniedEntries = 64;

// What the table still holds as the audit closes.
struct DeniedRemains {
    std::vector<DeniedCommand> entries;
    std::vector<DeniedOverflow> overflow;
};

namespace detail {
struct DeniedCore;
}

// The endpoint's end.
class DeniedSender {
  public:
    // Counts one refusal of `kind` for `device_uid` to the peer `uid`; false when the cloud
    // loop's end is gone.
    bool send(std::uint32_t uid, std::string_view device_uid, std::uint8_t kind) const;

  private:
    friend std::pair<DeniedSender, class DeniedReceiver> denied_queue();
    explicit DeniedSender(std::shared_ptr<detail::DeniedCore> core) : core_(std::move(core)) {}
    std::shared_ptr<detail::DeniedCore> core_;
};

// The cloud loop's end; dropping it closes the audit.
class DeniedReceiver {
  public:
    DeniedReceiver(DeniedReceiver&&) noexcept = default;
    DeniedReceiver& operator=(DeniedReceiver&& other) noexcept;
    ~DeniedReceiver();

    // Up to `max` entries, in the order their first refusal came; the others stay for a later
    // take.
    std::vector<DeniedCommand> take(std::size_t max = std::numeric_limits<std::size_t>::max());
    // Entries taken but not audited go back ahead of the others; counts of the same refusals
    // counted meanwhile join them.
    void put_back(std::vector<DeniedCommand> entries);
    // Refusals left without an entry since the last call, per peer, in the order the peers were
    // first left out.
    std::vector<DeniedOverflow> take_overflow();
    bool empty() const;
    // Closes the audit: later refusals are not counted. Gives all it still holds.
    DeniedRemains close();

  private:
    friend std::pair<DeniedSender, DeniedReceiver> denied_queue();
    explicit DeniedReceiver(std::shared_ptr<detail::DeniedCore> core) : core_(std::move(core)) {}
    std::shared_ptr<detail::DeniedCore> core_;
};

std::pair<DeniedSender, DeniedReceiver> denied_queue();

}  // namespace ambrix_agent::ipc_server::backend
