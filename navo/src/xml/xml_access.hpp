#pragma once

// Bridges the public xml_element handle and the XML engine's nodes.

#include <pugixml.hpp>

#include "navo/xml_element.hpp"

namespace navo {

struct xml_element_access {
  static xml_element wrap(pugi::xml_node node) noexcept {
    return xml_element(node.internal_object());
  }
  static pugi::xml_node unwrap(const xml_element& e) noexcept {
    return pugi::xml_node(static_cast<pugi::xml_node_struct*>(e.node_));
  }
};

}  // namespace navo
