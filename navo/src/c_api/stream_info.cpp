// Declarations, their description documents and finding streams, for the C interface.

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "c_api/guard.hpp"
#include "navo/discovery.hpp"
#include "xml/xml_access.hpp"

namespace {

using navo::c_api::guarded;
using navo::c_api::null_argument;

// A navo_xml is pugixml's own node pointer under another type. Nothing is allocated for a handle,
// so there is none to free, and a null handle becomes an empty node.
navo::xml_element to_element(navo_xml e) noexcept {
  return navo::xml_element_access::wrap(
      pugi::xml_node(reinterpret_cast<pugi::xml_node_struct*>(e)));
}
// The inverse of to_element. An empty element has a null internal pointer, so "no such node"
// reaches C as a null handle.
navo_xml to_handle(const navo::xml_element& e) noexcept {
  return reinterpret_cast<navo_xml>(navo::xml_element_access::unwrap(e).internal_object());
}
pugi::xml_node to_node(navo_xml e) noexcept {
  return pugi::xml_node(reinterpret_cast<pugi::xml_node_struct*>(e));
}

// Runs an element operation that can only fail by running out of memory.
template <class Body>
navo_xml element_call(const char* where, Body&& body) noexcept {
  // These functions return a handle, not a code, so a failure shows as null. fail_current is
  // called inside the handler, while the exception is still the current one.
  try {
    return body();
  } catch (...) {
    navo::c_api::fail_current(where);
    return nullptr;
  }
}

// Gives the caller up to buffer_elements new handles, each to be released with
// navo_streaminfo_destroy. With 5 streams found and room for 3, it fills 3, drops the other 2 and
// returns 3. buffer_elements must not be negative: the cast to size_t would turn -1 into a huge
// count, so both callers clamp it first.
std::int32_t hand_out(std::vector<navo::stream_info> found, navo_streaminfo* buffer,
                      std::int32_t buffer_elements) {
  const auto count = std::min<std::size_t>(found.size(), static_cast<std::size_t>(buffer_elements));
  // The handles are held by unique_ptr until all are made. If the third allocation throws, the
  // first two are freed and buffer is still untouched.
  std::vector<std::unique_ptr<navo_streaminfo_struct>> made;
  made.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    made.push_back(
        std::make_unique<navo_streaminfo_struct>(navo_streaminfo_struct{std::move(found[i])}));
  }
  // Ownership passes to the caller only here, where nothing can throw any more.
  for (std::size_t i = 0; i < count; ++i) buffer[i] = made[i].release();
  return static_cast<std::int32_t>(count);
}

// Static storage keeps this pointer valid for the whole run, so the getters can return it for a
// null handle.
const char empty_text[] = "";

}  // namespace

extern "C" {

// The C header states these constants separately from the C++ ones; a value that differs stops the
// build here.
static_assert(NAVO_MAX_CHANNEL_COUNT == navo::max_channel_count);
static_assert(NAVO_FOREVER == navo::forever);
// The C formats are the C++ ones by value: a format crosses the boundary as its number.
static_assert(NAVO_FLOAT32 == static_cast<int>(navo::channel_format_t::float32));
static_assert(NAVO_DOUBLE64 == static_cast<int>(navo::channel_format_t::double64));
static_assert(NAVO_STRING == static_cast<int>(navo::channel_format_t::string));
static_assert(NAVO_INT32 == static_cast<int>(navo::channel_format_t::int32));
static_assert(NAVO_INT16 == static_cast<int>(navo::channel_format_t::int16));
static_assert(NAVO_INT8 == static_cast<int>(navo::channel_format_t::int8));
static_assert(NAVO_INT64 == static_cast<int>(navo::channel_format_t::int64));

// name and type are required, while source_id may be null. channel_format is cast as it stands,
// relying on the assertions above, and a number outside the list is passed on to the stream_info
// constructor.
int32_t navo_streaminfo_create(const char* name, const char* type, int32_t channel_count,
                               double nominal_srate, int32_t channel_format, const char* source_id,
                               navo_streaminfo* out) {
  const char* where = "navo_streaminfo_create";
  if (out == nullptr) return null_argument(where, "out");
  *out = nullptr;
  if (name == nullptr) return null_argument(where, "name");
  if (type == nullptr) return null_argument(where, "type");
  return guarded(where, [&] {
    *out = new navo_streaminfo_struct{
        navo::stream_info(name, type, channel_count, nominal_srate,
                          static_cast<navo::channel_format_t>(channel_format),
                          source_id == nullptr ? "" : source_id)};
    return NAVO_OK;
  });
}

// The result is a second handle, so both it and the source need their own navo_streaminfo_destroy.
int32_t navo_streaminfo_copy(navo_streaminfo info, navo_streaminfo* out) {
  const char* where = "navo_streaminfo_copy";
  if (out == nullptr) return null_argument(where, "out");
  *out = nullptr;
  if (info == nullptr) return null_argument(where, "info");
  return guarded(where, [&] {
    *out = new navo_streaminfo_struct{info->info};
    return NAVO_OK;
  });
}

// The handle is stored only after from_xml has returned, so text it rejects by throwing leaves out
// null.
int32_t navo_streaminfo_from_xml(const char* xml, navo_streaminfo* out) {
  const char* where = "navo_streaminfo_from_xml";
  if (out == nullptr) return null_argument(where, "out");
  *out = nullptr;
  if (xml == nullptr) return null_argument(where, "xml");
  return guarded(where, [&] {
    *out = new navo_streaminfo_struct{navo::stream_info::from_xml(xml)};
    return NAVO_OK;
  });
}

// Null is allowed. Text pointers and description handles obtained through this handle must not be
// used after it.
void navo_streaminfo_destroy(navo_streaminfo info) {
  delete info;
}

// Returns a pointer to the string's characters, not a copy, so the caller must not free it. The
// other text getters work the same way.
const char* navo_streaminfo_name(navo_streaminfo info) {
  return info == nullptr ? empty_text : info->info.name().c_str();
}
const char* navo_streaminfo_type(navo_streaminfo info) {
  return info == nullptr ? empty_text : info->info.type().c_str();
}
int32_t navo_streaminfo_channel_count(navo_streaminfo info) {
  return info == nullptr ? 0 : info->info.channel_count();
}
double navo_streaminfo_nominal_srate(navo_streaminfo info) {
  return info == nullptr ? 0.0 : info->info.nominal_srate();
}
int32_t navo_streaminfo_channel_format(navo_streaminfo info) {
  // The 0 for a null handle is also the number format_from_name returns for an unknown name.
  return info == nullptr ? 0 : static_cast<int32_t>(info->info.channel_format());
}
const char* navo_streaminfo_source_id(navo_streaminfo info) {
  return info == nullptr ? empty_text : info->info.source_id().c_str();
}
const char* navo_streaminfo_uid(navo_streaminfo info) {
  return info == nullptr ? empty_text : info->info.uid().c_str();
}
const char* navo_streaminfo_hostname(navo_streaminfo info) {
  return info == nullptr ? empty_text : info->info.hostname().c_str();
}
double navo_streaminfo_created_at(navo_streaminfo info) {
  return info == nullptr ? 0.0 : info->info.created_at();
}
int32_t navo_streaminfo_version(navo_streaminfo info) {
  return info == nullptr ? 0 : info->info.version();
}
int32_t navo_streaminfo_channel_bytes(navo_streaminfo info) {
  return info == nullptr ? 0 : info->info.channel_bytes();
}

char* navo_streaminfo_as_xml(navo_streaminfo info) {
  const char* where = "navo_streaminfo_as_xml";
  if (info == nullptr) {
    // Called for its report alone: this function returns a pointer, so the code it gives is
    // dropped and null signals the failure.
    null_argument(where, "info");
    return nullptr;
  }
  try {
    // Unlike the getters, this hands over a separate copy of the text, which the caller owns.
    return navo::c_api::copy_string(info->info.as_xml());
  } catch (...) {
    navo::c_api::fail_current(where);
    return nullptr;
  }
}

int32_t navo_streaminfo_matches(navo_streaminfo info, const char* property, const char* value) {
  const char* where = "navo_streaminfo_matches";
  if (info == nullptr) return null_argument(where, "info");
  if (property == nullptr) return null_argument(where, "property");
  if (value == nullptr) return null_argument(where, "value");
  return guarded(where, [&] { return info->info.matches(property, value) ? 1 : 0; });
}

// The handle is borrowed: it points into the description document and is not released by the
// caller.
navo_xml navo_streaminfo_desc(navo_streaminfo info) {
  return info == nullptr ? nullptr : to_handle(info->info.desc());
}

// The engine's own text pointers live as long as the document, unlike the C++ strings.
const char* navo_xml_name(navo_xml element) {
  return to_node(element).name();
}
const char* navo_xml_value(navo_xml element) {
  // The text sits in a child node of the element, not in the element itself: for <label>C3</label>
  // this returns C3.
  return to_node(element).child_value();
}
const char* navo_xml_child_value(navo_xml element, const char* name) {
  // Looks one level down: on a channel element holding <label>C3</label>, the name label gives C3.
  return name == nullptr ? empty_text : to_node(element).child_value(name);
}

navo_xml navo_xml_child(navo_xml element, const char* name) {
  // A null name gives the same null as a child that is not there, with no error reported.
  if (name == nullptr) return nullptr;
  return element_call("navo_xml_child", [&] { return to_handle(to_element(element).child(name)); });
}
// Starts a walk over the children: continue with navo_xml_next_sibling until it returns null,
// which to_handle gives once no sibling is left.
navo_xml navo_xml_first_child(navo_xml element) {
  return to_handle(to_element(element).first_child());
}
navo_xml navo_xml_last_child(navo_xml element) {
  return to_handle(to_element(element).last_child());
}
navo_xml navo_xml_next_sibling(navo_xml element) {
  return to_handle(to_element(element).next_sibling());
}
navo_xml navo_xml_next_sibling_named(navo_xml element, const char* name) {
  if (name == nullptr) return nullptr;
  return element_call("navo_xml_next_sibling_named",
                      [&] { return to_handle(to_element(element).next_sibling(name)); });
}
navo_xml navo_xml_previous_sibling(navo_xml element) {
  return to_handle(to_element(element).previous_sibling());
}
navo_xml navo_xml_parent(navo_xml element) {
  return to_handle(to_element(element).parent());
}

navo_xml navo_xml_append_child(navo_xml element, const char* name) {
  if (name == nullptr) return nullptr;
  return element_call("navo_xml_append_child",
                      [&] { return to_handle(to_element(element).append_child(name)); });
}
navo_xml navo_xml_append_child_value(navo_xml element, const char* name, const char* value) {
  // Returns the element itself, not null as navo_xml_append_child does, so chained calls carry on
  // from the same place.
  if (name == nullptr || value == nullptr) return element;
  return element_call("navo_xml_append_child_value", [&] {
    return to_handle(to_element(element).append_child_value(name, value));
  });
}
int32_t navo_xml_set_value(navo_xml element, const char* value) {
  const char* where = "navo_xml_set_value";
  if (element == nullptr) return null_argument(where, "element");
  if (value == nullptr) return null_argument(where, "value");
  return guarded(where, [&] {
    // set_value signals failure with false, not an exception, so the error is raised here through
    // fail.
    return to_element(element).set_value(value)
               ? NAVO_OK
               : navo::c_api::fail(NAVO_E_NOMEM, "navo: out of memory");
  });
}

// Returns how many handles were written, not how many streams were found. A null buffer with 0
// elements is accepted but yields 0, so it cannot be used to ask for the count.
int32_t navo_find_streams(double wait_time, navo_streaminfo* buffer, int32_t buffer_elements) {
  const char* where = "navo_find_streams";
  if (buffer == nullptr && buffer_elements > 0) return null_argument(where, "buffer");
  return guarded(where, [&] {
    return hand_out(navo::find_streams(wait_time), buffer, std::max(buffer_elements, 0));
  });
}

int32_t navo_find_streams_by(const char* property, const char* value, int32_t minimum,
                             double timeout, navo_streaminfo* buffer, int32_t buffer_elements) {
  const char* where = "navo_find_streams_by";
  if (property == nullptr) return null_argument(where, "property");
  if (value == nullptr) return null_argument(where, "value");
  if (buffer == nullptr && buffer_elements > 0) return null_argument(where, "buffer");
  return guarded(where, [&] {
    // minimum and timeout steer the search only. With a minimum of 5 and a buffer of 2, at most 2
    // handles come back.
    return hand_out(navo::find_streams(property, value, minimum, timeout), buffer,
                    std::max(buffer_elements, 0));
  });
}

}  // extern "C"
