#pragma once

// The outbox for a producer that must not block its thread (the sampling task, on the io
// threads): every write is handed to the outbox pool and the call returns at once. Writes keep
// the order in which they were handed over; one that fails is logged on the pool, as
// enqueue_into logs it. Reads go straight to the outbox.

#include <memory>

#include "ambrix_core/runtime/pools.hpp"
#include "buffer/buffer.hpp"

namespace ambrix_agent::buffer {

std::shared_ptr<Buffer> writes_on_pool(std::shared_ptr<Buffer> outbox,
                                       std::shared_ptr<ambrix_core::runtime::WorkPools> pools);

}  // namespace ambrix_agent::buffer
