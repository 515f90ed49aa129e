#pragma once

// Who gets one of the endpoint's connections. At most `total` are open at
// once. Privileged peers may take any of them; the others share what is
// left after a reserve kept for privileged peers, each user at most its
// share, so that no unprivileged user can lock the administrator out.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "ipc_server/unix.hpp"

namespace ambrix_agent::ipc_server {

class Admission {
  public:
    struct Limits {
        std::size_t total = 32;
        std::size_t reserved = 8;  // only privileged peers take these
        std::size_t per_user = 8;  // connections of one unprivileged user
    };

    // One admitted connection; its place is given back when it is destroyed.
    class Slot {
      public:
        Slot(Slot&& other) noexcept;
        Slot& operator=(Slot&&) = delete;
        ~Slot();

      private:
        friend class Admission;
        struct Core;
        Slot(std::shared_ptr<Core> core, bool privileged, std::uint32_t uid);
        std::shared_ptr<Core> core_;
        bool privileged_;
        std::uint32_t uid_;
    };

    Admission() : Admission(Limits{}) {}
    explicit Admission(Limits limits);

    // A place for `peer`, or none when the rules above leave it none.
    std::optional<Slot> try_admit(const PeerIdentity& peer);

    // What the listener may ask before a peer has its identity. Safe from any thread, for as
    // long as the checks live.
    AdmissionPrecheck surely_refused() const;

    // Connections open at this moment.
    std::size_t open() const;

  private:
    std::shared_ptr<Slot::Core> core_;
};

}  // namespace ambrix_agent::ipc_server
