#pragma once

// Where the client commands write: standard output for results, standard
// error for messages. Tests capture both.

#include <memory>
#include <string>
#include <string_view>

namespace ambrix_agent::cli_client::output {

// Every byte is written (short writes and interruptions retried); a failure
// to write is ignored, there being nowhere left to report it.
void out(std::string_view text);
void err(std::string_view text);

// While it lives, both outputs of this process are recorded instead of
// written. Not nested.
class Capture {
  public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::string out() const;
    std::string err() const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace ambrix_agent::cli_client::output
