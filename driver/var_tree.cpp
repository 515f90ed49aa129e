/*
 * Stores variable nodes in a map ordered ignoring ASCII case, so find, insert and erase match
 * names regardless of case.
 */
#include "var_tree.hpp"

namespace ambrix_driver {

VarNode* VarTree::find(std::string_view name) {
    auto it = nodes_.find(name);
    return it == nodes_.end() ? nullptr : &it->second;
}

const VarNode* VarTree::find(std::string_view name) const {
    auto it = nodes_.find(name);
    return it == nodes_.end() ? nullptr : &it->second;
}

// An existing name returns its node unchanged; only a new node gets its name filled in.
VarNode& VarTree::insert(std::string_view name) {
    auto [it, added] = nodes_.try_emplace(std::string(name));
    if (added) it->second.name = std::string(name);
    return it->second;
}

bool VarTree::erase(std::string_view name) {
    auto it = nodes_.find(name);
    if (it == nodes_.end()) return false;
    nodes_.erase(it);
    return true;
}

}  // namespace ambrix_driver
