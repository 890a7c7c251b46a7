/*
 * Implements the public XML handle as a thin layer over pugixml nodes. Each method unwraps the
 * handle to a node, lets pugixml do the work and wraps the resulting node again. A null handle is
 * a valid input: pugixml answers it with empty text or another null node, so navigation can be
 * chained and tested at the end. Handles own nothing and refer to nodes of a document held
 * elsewhere.
 */
#include "navo/xml_element.hpp"

#include "xml/xml_access.hpp"

namespace navo {

namespace {

using access = xml_element_access;

// Only elements are exposed: text and other node kinds are skipped over.
pugi::xml_node next_element(pugi::xml_node n) {
  while (n && n.type() != pugi::node_element) n = n.next_sibling();
  // The starting node itself counts, so callers step first and then filter. Running out of
  // siblings gives a null node.
  return n;
}
pugi::xml_node previous_element(pugi::xml_node n) {
  while (n && n.type() != pugi::node_element) n = n.previous_sibling();
  return n;
}

}  // namespace

std::string xml_element::name() const {
  return access::unwrap(*this).name();
}

std::string xml_element::value() const {
  // This is the first text child's content, not the text of the whole subtree.
  return access::unwrap(*this).child_value();
}

std::string xml_element::child_value(const std::string& name) const {
  return access::unwrap(*this).child_value(name.c_str());
}

xml_element xml_element::child(const std::string& name) const {
  return access::wrap(access::unwrap(*this).child(name.c_str()));
}

xml_element xml_element::first_child() const {
  return access::wrap(next_element(access::unwrap(*this).first_child()));
}

xml_element xml_element::last_child() const {
  return access::wrap(previous_element(access::unwrap(*this).last_child()));
}

xml_element xml_element::next_sibling() const {
  return access::wrap(next_element(access::unwrap(*this).next_sibling()));
}

xml_element xml_element::next_sibling(const std::string& name) const {
  return access::wrap(access::unwrap(*this).next_sibling(name.c_str()));
}

xml_element xml_element::previous_sibling() const {
  return access::wrap(previous_element(access::unwrap(*this).previous_sibling()));
}

xml_element xml_element::parent() const {
  pugi::xml_node p = access::unwrap(*this).parent();
  // The parent of the root element is the document node, which is not an element, so climbing ends
  // there with a null handle.
  return access::wrap(p.type() == pugi::node_element ? p : pugi::xml_node());
}

xml_element xml_element::append_child(const std::string& name) {
  return access::wrap(access::unwrap(*this).append_child(name.c_str()));
}

xml_element xml_element::append_child_value(const std::string& name, const std::string& value) {
  pugi::xml_node self = access::unwrap(*this);
  pugi::xml_node child = self.append_child(name.c_str());
  // An empty value is an empty element, the form it takes after a round trip as well.
  if (child && !value.empty()) child.append_child(pugi::node_pcdata).set_value(value.c_str());
  // Returns this element rather than the new child, so several values can be appended in one
  // chain.
  return *this;
}

bool xml_element::set_value(const std::string& value) {
  pugi::xml_node self = access::unwrap(*this);
  if (!self) return false;
  pugi::xml_node text = self.first_child();
  // Text that comes first is overwritten in place. Otherwise a new text node goes in front of the
  // children, which are kept, and value() then finds it first.
  if (text.type() != pugi::node_pcdata) text = self.prepend_child(pugi::node_pcdata);
  return text.set_value(value.c_str());
}

}  // namespace navo
