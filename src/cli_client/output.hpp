#pragma once

// Where the client commands write: standard output for results, standard
// error for messages. Tests capture both.

#include <memory>
#include <string>
#include <string_view>

namespace ambrix_agent::cli_client::output {

// Every byte is written (short writes and interruptions retried). A failure
// on standard output is kept for the end of the command (false here); one on
// standard error is ignored, there being nowhere left to report it.
bool out(std::string_view text);
void err(std::string_view text);

// The errno of the first write to standard output that failed, or 0.
int out_error();
// Forgets it: for a command whose end a closed output is.
void clear_out_error();
// The line that reports it: "Could not write to standard output: {}."; empty
// while every write succeeded.
std::string out_error_message();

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
