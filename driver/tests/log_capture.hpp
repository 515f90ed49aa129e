#pragma once
// Collects driver log lines for the lifetime of the object.

#include <string>
#include <vector>

#include "common.hpp"

namespace ambrix_driver::test {

class LogCapture {
  public:
    LogCapture() {
        previous_ = set_log_sink([this](std::string_view line) { lines.emplace_back(line); });
    }
    ~LogCapture() { set_log_sink(std::move(previous_)); }
    bool contains(std::string_view text) const {
        for (const auto& l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    std::vector<std::string> lines;

  private:
    LogSink previous_;
};

}  // namespace ambrix_driver::test
