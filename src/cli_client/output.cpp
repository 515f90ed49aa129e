/*
 * Sends each piece of command output either to its file descriptor or, while a Capture lives, into
 * that Capture's shared State. write reads the global g_capture under g_mu and copies the pointer.
 * So a write that is under way keeps the State alive even if the Capture is destroyed meanwhile.
 * Only the first failed write to standard output is remembered, for out_error and
 * out_error_message. Failures on standard error are dropped.
 */
#include "cli_client/output.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>

#include "ambrix_core/files.hpp"

namespace ambrix_agent::cli_client::output {

struct Capture::State {
    std::mutex mu;
    std::string out;
    std::string err;
};

namespace {

std::mutex g_mu;
std::shared_ptr<Capture::State> g_capture;
std::atomic<int> g_out_error{0};

bool write(int fd, std::string_view text) {
    std::shared_ptr<Capture::State> capture;
    {
        std::lock_guard lock(g_mu);
        capture = g_capture;
    }
    if (capture) {
        std::lock_guard lock(capture->mu);
        (fd == STDOUT_FILENO ? capture->out : capture->err) += text;
        return true;
    }
    auto written = ambrix_core::files::write_all(fd, text);
    if (written) return true;
    if (fd == STDOUT_FILENO) {
        int expected = 0;
        const int err = written.error().os_error();
        // compare_exchange from 0 keeps only the first error: a later failure finds a nonzero
        // value and leaves it alone. An os_error of 0 is stored as EIO, since 0 would read as no
        // error.
        g_out_error.compare_exchange_strong(expected, err != 0 ? err : EIO);
    }
    return false;
}

}  // namespace

bool out(std::string_view text) {
    return write(STDOUT_FILENO, text);
}

void err(std::string_view text) {
    (void)write(STDERR_FILENO, text);
}

int out_error() {
    return g_out_error.load();
}

void clear_out_error() {
    g_out_error.store(0);
}

std::string out_error_message() {
    const int err = out_error();
    if (err == 0) return {};
    return std::string("Could not write to standard output: ") +
           std::error_code(err, std::generic_category()).message() + ".";
}

Capture::Capture() : state_(std::make_shared<State>()) {
    std::lock_guard lock(g_mu);
    g_capture = state_;
}

Capture::~Capture() {
    std::lock_guard lock(g_mu);
    g_capture.reset();
}

std::string Capture::out() const {
    std::lock_guard lock(state_->mu);
    return state_->out;
}

std::string Capture::err() const {
    std::lock_guard lock(state_->mu);
    return state_->err;
}

}  // namespace ambrix_agent::cli_client::output
