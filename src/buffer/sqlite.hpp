#pragma once

// The outbox on one SQLite database: table `outbox`, WAL journal, synchronous FULL. One
// connection behind one blocking mutex; statements are prepared once and reused.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "buffer/buffer.hpp"

namespace SQLite {
class Database;
}

namespace ambrix_agent::buffer::sqlite {

// The write-ahead log is copied back into the database (a checkpoint, with its two fsyncs) once
// it holds this many bytes, and cut back to twice that when it starts over: a 512th of the file
// system the database is on, from 64 KiB to 1 MiB. A small state file system that filled up
// once is then not filled again by the log itself when space is freed, while on a usual one the
// checkpoints are rare enough for an enqueue to cost about one commit.
std::uint64_t wal_checkpoint_bytes(std::uint64_t filesystem_bytes);

class SqliteBuffer final : public Buffer {
  public:
    // Opens (creating it and its directory when missing) the database at `path`. Errors:
    // "opening buffer db <path>", "creating outbox table".
    static ambrix_core::Result<std::shared_ptr<SqliteBuffer>> open(
        const std::filesystem::path& path, std::size_t max_events, std::size_t max_samples);
    // A private database in memory, gone with the buffer.
    static ambrix_core::Result<std::shared_ptr<SqliteBuffer>> open_in_memory(
        std::size_t max_events, std::size_t max_samples);
    // Prepares an opened connection: journal and sync modes, the table and its upgrade.
    static ambrix_core::Result<std::shared_ptr<SqliteBuffer>> from_conn(
        std::unique_ptr<SQLite::Database> conn, std::size_t max_events, std::size_t max_samples);

    ~SqliteBuffer() override;
    SqliteBuffer(const SqliteBuffer&) = delete;
    SqliteBuffer& operator=(const SqliteBuffer&) = delete;

    ambrix_core::Result<void> enqueue(BufferedItem item) override;
    ambrix_core::Result<std::vector<BufferedItem>> peek_batch(std::size_t n) override;
    ambrix_core::Result<void> remove(const std::vector<std::string>& keys) override;
    ambrix_core::Result<std::vector<std::pair<std::string, std::uint32_t>>> record_rejects(
        const std::vector<std::string>& keys) override;
    ambrix_core::Result<std::uint64_t> depth() override;

    // The caps in force (0 was raised to 1).
    std::size_t max_events() const;
    std::size_t max_samples() const;

  private:
    struct Impl;
    explicit SqliteBuffer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace ambrix_agent::buffer::sqlite
