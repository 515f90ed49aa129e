#pragma once

// The display brand that the cloud assigns to the agent. It is stored and
// forwarded as it came: neither the name nor the colour is checked.
//
// Written with both members, absent ones as null:
//   {"product_name":null,"accent_color":null}
// Read from any object: both members optional, null meaning absent, unknown
// members skipped. Use ambrix_core::json::encode / ambrix_core::json::decode /
// ambrix_core::json::from_value / ambrix_core::json::to_value; an optional Brand reads null as no
// brand (ambrix_core::json::from_value<std::optional<Brand>>).

#include <optional>
#include <string>

#include "ambrix_core/json/json.hpp"

namespace ambrix_ipc::branding {

struct Brand {
    std::optional<std::string> product_name;
    std::optional<std::string> accent_color;

    friend bool operator==(const Brand&, const Brand&) = default;

    static constexpr auto json_type() {
        return ambrix_core::json::record<Brand>(
                   "Brand", ambrix_core::json::field("product_name", &Brand::product_name),
                   ambrix_core::json::field("accent_color", &Brand::accent_color))
            .defaults();
    }
};

}  // namespace ambrix_ipc::branding
