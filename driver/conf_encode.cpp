/*
 * Escapes configuration text with backslashes, never splitting an escape pair at the length limit.
 */
#include "conf_encode.hpp"

namespace ambrix_driver {

std::string conf_encode(std::string_view text, std::size_t limit) {
    std::string out;
    out.reserve(text.size() < limit ? text.size() : limit);
    for (char c : text) {
        bool esc = c == '#' || c == '\\' || c == '"';
        std::size_t need = esc ? 2 : 1;
        // With limit 3, a#b encodes to a\# and the b is dropped.
        if (out.size() + need > limit) break;
        if (esc) out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

}  // namespace ambrix_driver
