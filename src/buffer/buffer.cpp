/*
 * Turns an ingest item into an outbox row and hands it to a Buffer. A serialisation failure or a
 * storage failure is logged, and the item is dropped instead of returning an error.
 */
#include "buffer/buffer.hpp"

#include "ambrix_core/log.hpp"

namespace ambrix_agent::buffer {

namespace json = ambrix_core::json;
namespace log = ambrix_core::log;

namespace {
constexpr const char* kLogTarget = "ambrix_agent::shipper";
}

void enqueue_into(const std::shared_ptr<Buffer>& buffer, model::IngestItem item) {
    // Serialises while item is still whole. The moves below leave its strings empty.
    auto payload = json::to_value(item);
    if (!payload) {
        log::warn(kLogTarget, "could not serialize telemetry item; dropping",
                  {{"error", payload.error().to_string()}});
        return;
    }
    BufferedItem row;
    row.idempotency_key = std::move(item.idempotency_key);
    row.kind = item.kind;
    row.device_uid = std::move(item.device_uid);
    row.ts_device = std::move(item.ts_device);
    row.payload = std::move(*payload);
    // If this fails, nothing is retried: the row is lost after the warning.
    if (auto stored = buffer->enqueue(std::move(row)); !stored)
        log::warn(kLogTarget, "failed to enqueue telemetry item", {{"error", stored.error()}});
}

}  // namespace ambrix_agent::buffer
