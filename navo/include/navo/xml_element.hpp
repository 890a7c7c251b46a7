#pragma once

#include <string>

#include "navo/export.h"

namespace navo {

// A handle to one element of a description document, owned by the stream_info it came from.
// Copying it is cheap. An empty handle is valid: reads on it return empty values and appends
// on it do nothing and return an empty handle. A handle is valid as long as its stream_info.
class NAVO_API xml_element {
 public:
  // Returns an empty handle.
  xml_element() noexcept = default;

  // Returns true when the handle names no element.
  bool empty() const noexcept { return node_ == nullptr; }
  explicit operator bool() const noexcept { return !empty(); }

  // Returns the element's name, or "" for an empty handle.
  std::string name() const;
  // Returns the text the element holds, or "" when it holds none.
  std::string value() const;
  // Returns the text held by the first child of that name, or "" when there is none.
  std::string child_value(const std::string& name) const;

  // Returns the first child element of that name, or an empty handle.
  xml_element child(const std::string& name) const;
  // Returns the first child element, or an empty handle.
  xml_element first_child() const;
  // Returns the last child element, or an empty handle.
  xml_element last_child() const;
  // Returns the next sibling element, or an empty handle.
  xml_element next_sibling() const;
  // Returns the next sibling element of that name, or an empty handle.
  xml_element next_sibling(const std::string& name) const;
  // Returns the previous sibling element, or an empty handle.
  xml_element previous_sibling() const;
  // Returns the parent element, or an empty handle at the root.
  xml_element parent() const;

  // Appends an empty child element and returns it (an empty handle on an empty handle).
  xml_element append_child(const std::string& name);
  // Appends a child holding a text value and returns *this, so chained calls add siblings.
  xml_element append_child_value(const std::string& name, const std::string& value);
  // Replaces the text the element holds; returns false on an empty handle.
  bool set_value(const std::string& value);

  friend bool operator==(const xml_element& a, const xml_element& b) noexcept {
    return a.node_ == b.node_;
  }
  friend bool operator!=(const xml_element& a, const xml_element& b) noexcept { return !(a == b); }

 private:
  friend struct xml_element_access;
  explicit xml_element(void* node) noexcept : node_(node) {}
  void* node_ = nullptr;  // the document's node; the library's XML engine owns it
};

}  // namespace navo
