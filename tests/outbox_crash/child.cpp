// Writes to an outbox until it is killed, reporting on standard output every step that
// returned: "E <key>" an event stored, "S <key>" a snapshot of device "ups-1" stored,
// "D <key> ..." a removal of these events begins, "R <key> ..." it returned. Usage:
// outbox_crash_child <db path> <key prefix>.

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "buffer/sqlite.hpp"

namespace {

// One write per line, so the reader never sees a line whose step had not returned.
void report(const std::string& line) {
    const std::string text = line + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n <= 0) ::_exit(3);
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

int main(int argc, char** argv) {
    using ambrix_agent::buffer::BufferedItem;
    if (argc != 3) return 2;
    auto opened = ambrix_agent::buffer::sqlite::SqliteBuffer::open(argv[1], 1000000, 10);
    if (!opened) {
        std::fprintf(stderr, "%s\n", opened.error().to_string().c_str());
        return 1;
    }
    auto& buf = **opened;
    const std::string prefix = argv[2];
    report("READY");
    std::vector<std::string> pending;
    for (unsigned i = 0;; ++i) {
        BufferedItem item;
        item.idempotency_key = prefix + "-" + std::to_string(i);
        item.ts_device = "2024-05-01T12:00:00Z";
        item.device_uid = "ups-1";
        item.payload = ambrix_core::json::Value(std::string(200 + i % 300, 'p'));
        const bool snapshot = i % 3 == 0;
        item.kind = snapshot ? 1 : 2;
        const std::string key = item.idempotency_key;
        if (!buf.enqueue(std::move(item))) return 4;
        report((snapshot ? "S " : "E ") + key);
        if (!snapshot) pending.push_back(key);
        if (pending.size() == 8) {  // drain half, as the cloud loop would
            std::vector<std::string> batch(pending.begin(), pending.begin() + 4);
            std::string keys;
            for (const auto& k : batch) keys += " " + k;
            report("D" + keys);
            if (!buf.remove(batch)) return 5;
            report("R" + keys);
            pending.erase(pending.begin(), pending.begin() + 4);
        }
    }
}
