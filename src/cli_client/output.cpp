#include "cli_client/output.hpp"

#include <unistd.h>

#include <mutex>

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

void write(int fd, std::string_view text) {
    std::shared_ptr<Capture::State> capture;
    {
        std::lock_guard lock(g_mu);
        capture = g_capture;
    }
    if (capture) {
        std::lock_guard lock(capture->mu);
        (fd == STDOUT_FILENO ? capture->out : capture->err) += text;
        return;
    }
    (void)ambrix_core::files::write_all(fd, text);
}

}  // namespace

void out(std::string_view text) {
    write(STDOUT_FILENO, text);
}

void err(std::string_view text) {
    write(STDERR_FILENO, text);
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
