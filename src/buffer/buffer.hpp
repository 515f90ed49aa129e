#pragma once

// The telemetry outbox: the durable queue between the producers of telemetry (sampling pass,
// shutdown recorder, command audits) and the cloud loop, which drains it in batches.
//
// Operations are synchronous and may block on disk I/O (an fsync per write); they are called
// from asynchronous tasks and never wait for anything else.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ambrix_core/error.hpp"
#include "ambrix_core/json/value.hpp"
#include "model/model.hpp"

namespace ambrix_agent::buffer {

// One outbox row as the interface sees it.
struct BufferedItem {
    std::string idempotency_key;  // unique in the outbox
    std::uint8_t kind = 0;        // model::item_kind
    std::optional<std::string> device_uid;
    std::optional<std::string> ts_device;
    // Null when the stored text no longer parses.
    ambrix_core::json::Value payload;

    friend bool operator==(const BufferedItem&, const BufferedItem&) = default;
};

class Buffer {
  public:
    virtual ~Buffer() = default;

    // Stores the item by the rules of its kind: a snapshot replaces the unsent snapshot of its
    // device, events beyond the event cap push out the oldest, only the newest samples remain.
    // An item whose key is already stored is silently not stored again.
    virtual ambrix_core::Result<void> enqueue(BufferedItem item) = 0;
    // The oldest `n` rows, in arrival order, left in place.
    virtual ambrix_core::Result<std::vector<BufferedItem>> peek_batch(std::size_t n) = 0;
    // Deletes the rows with these keys, all or none.
    virtual ambrix_core::Result<void> remove(const std::vector<std::string>& keys) = 0;
    // Counts one more unknown-device rejection for each key and returns each key with its new
    // count (0 for a key without a row), in the given order; all or none.
    virtual ambrix_core::Result<std::vector<std::pair<std::string, std::uint32_t>>> record_rejects(
        const std::vector<std::string>& keys) = 0;
    // Rows of every kind.
    virtual ambrix_core::Result<std::uint64_t> depth() = 0;
};

// Turns an ingest item into an outbox row and stores it. Never fails towards its caller: a
// failure is logged and the item is lost.
void enqueue_into(const std::shared_ptr<Buffer>& buffer, model::IngestItem item);

}  // namespace ambrix_agent::buffer
