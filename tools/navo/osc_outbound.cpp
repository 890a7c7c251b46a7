/*
 * Builds the OSC bundles that carry samples. channels_bundle puts a whole sample into one message,
 * while mocap_bundler splits it into messages per person and joint and remembers in present_ who
 * was there, to announce arrivals and departures. Messages go in through osc_bundle::add, which
 * takes them over and turns a failed allocation into an exception.
 */
#include "osc_outbound.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "format.hpp"

namespace navo_cli {

osc_bundle::osc_bundle(osc_time_tag tag)
    : bundle_(lo_bundle_new(lo_timetag{tag.seconds, tag.fraction})) {
  if (bundle_ == nullptr) throw std::bad_alloc();
}

// The source is left with a null bundle_, so only one of the two destructors frees it. A
// moved-from bundle is fit only to be destroyed.
osc_bundle::osc_bundle(osc_bundle&& other) noexcept
    : bundle_(other.bundle_), messages_(other.messages_) {
  other.bundle_ = nullptr;
}

osc_bundle::~osc_bundle() {
  // The recursive form frees the messages along with the bundle, which is why no caller frees a
  // message after add().
  if (bundle_ != nullptr) lo_bundle_free_recursive(bundle_);
}

// Takes ownership of message in every case, including failure. Null is accepted and thrown as
// bad_alloc, so callers pass on the result of lo_message_new() and only guard the filling of it.
void osc_bundle::add(const std::string& address, lo_message message) {
  if (message == nullptr) throw std::bad_alloc();
  if (lo_bundle_add_message(bundle_, address.c_str(), message) != 0) {
    lo_message_free(message);
    throw std::bad_alloc();
  }
  ++messages_;
}

std::size_t osc_bundle::size() const {
  return lo_bundle_length(bundle_);
}

std::string address_part(const std::string& text) {
  // An empty part would leave an address ending in '/' or holding "//".
  if (text.empty()) return "_";
  std::string part = text;
  for (auto& c : part) {
    const bool reserved = std::string_view(" #*,/?[]{}").find(c) != std::string_view::npos;
    // Replaces what OSC reserves for patterns and separators, and every byte outside printable
    // ASCII: "Left Hand/2" becomes "Left_Hand_2", and a two-byte UTF-8 letter becomes "__".
    if (reserved || c < ' ' || c > '~') c = '_';
  }
  return part;
}

std::string stream_address(const std::string& name) {
  return "/navo/" + address_part(name);
}

namespace {

void add_value(lo_message m, float v) {
  lo_message_add_float(m, v);
}
void add_value(lo_message m, double v) {
  lo_message_add_double(m, v);
}
void add_value(lo_message m, const std::string& v) {
  lo_message_add_string(m, v.c_str());
}
void add_value(lo_message m, std::int32_t v) {
  lo_message_add_int32(m, v);
}
// 16-bit and 8-bit integers go out as int32, the smallest integer type OSC has; an int8 is sent as
// a number, not as a character.
void add_value(lo_message m, std::int16_t v) {
  lo_message_add_int32(m, v);
}
void add_value(lo_message m, std::int8_t v) {
  lo_message_add_int32(m, v);
}
void add_value(lo_message m, std::int64_t v) {
  lo_message_add_int64(m, v);
}

// A tracking id as an argument: int32 when it is one, otherwise the float it is.
void add_id(lo_message m, double id) {
  // The bound keeps the cast in range: 7.0 goes as int32 7, while 2.5 and 3000000000 go as floats.
  // NaN equals nothing, itself included, and so takes the float branch.
  if (id == std::trunc(id) && std::abs(id) <= 2147483647.0) {
    lo_message_add_int32(m, static_cast<std::int32_t>(id));
  } else {
    lo_message_add_float(m, static_cast<float>(id));
  }
}

lo_message id_message(double id) {
  lo_message m = lo_message_new();
  if (m != nullptr) add_id(m, id);
  return m;
}

}  // namespace

template <class T>
osc_bundle channels_bundle(const std::string& address, const std::vector<T>& sample,
                           osc_time_tag tag) {
  osc_bundle b(tag);
  lo_message m = lo_message_new();
  if (m != nullptr) {
    for (const auto& v : sample) add_value(m, v);
  }
  b.add(address, m);
  return b;
}

// The template's body is visible only here, so each sample type a caller uses needs its own line;
// a missing one fails at link time.
template osc_bundle channels_bundle(const std::string&, const std::vector<float>&, osc_time_tag);
template osc_bundle channels_bundle(const std::string&, const std::vector<double>&, osc_time_tag);
template osc_bundle channels_bundle(const std::string&, const std::vector<std::string>&,
                                    osc_time_tag);
template osc_bundle channels_bundle(const std::string&, const std::vector<std::int32_t>&,
                                    osc_time_tag);
template osc_bundle channels_bundle(const std::string&, const std::vector<std::int16_t>&,
                                    osc_time_tag);
template osc_bundle channels_bundle(const std::string&, const std::vector<std::int8_t>&,
                                    osc_time_tag);
template osc_bundle channels_bundle(const std::string&, const std::vector<std::int64_t>&,
                                    osc_time_tag);

std::string tracking_id_text(double id) {
  // Below 2^53 a double holds every whole number exactly, and the cast to long long is in range.
  // The bound also turns away infinity, which equals its own trunc. So 7.0 gives "7", and other
  // values go through address_part.
  if (id == std::trunc(id) && std::abs(id) < 9.007199254740992e15) {
    return std::to_string(static_cast<long long>(id));
  }
  return address_part(format_number(static_cast<float>(id)));
}

mocap_bundler::mocap_bundler(mocap_layout layout) : layout_(std::move(layout)) {}

osc_bundle mocap_bundler::bundle(const std::vector<float>& sample, osc_time_tag tag) {
  const auto people = read_people(layout_, sample);
  std::vector<double> now_present;
  for (const auto& p : people) now_present.push_back(p.tracking_id);

  osc_bundle b(tag);
  lo_message list = lo_message_new();
  if (list != nullptr) {
    for (double id : now_present) add_id(list, id);
  }
  b.add("/orvessa/people", list);
  // present_ still holds the people of the previous sample here. If it was 1 and 2 and the sample
  // has 2 and 3, the list says 2 3, enter names 3 and leave, added last, names 1.
  for (double id : now_present) {
    if (std::find(present_.begin(), present_.end(), id) == present_.end()) {
      b.add("/orvessa/enter", id_message(id));
    }
  }
  for (const auto& p : people) {
    const std::string base = "/orvessa/" + tracking_id_text(p.tracking_id) + "/";
    const auto& joints = layout_.blocks[p.block].joints;
    lo_message whole = lo_message_new();
    if (whole != nullptr) {
      add_id(whole, p.tracking_id);
      lo_message_add_int32(whole, static_cast<std::int32_t>(p.block));
      // The message opens with id, block index and quality flags, followed by four floats per
      // joint: 17 joints make 3 + 4 * 17 = 71 arguments.
      lo_message_add_int32(whole, p.quality_flags);
      for (const auto& j : p.joints) {
        lo_message_add_float(whole, j.x);
        lo_message_add_float(whole, j.y);
        lo_message_add_float(whole, j.z);
        lo_message_add_float(whole, j.confidence);
      }
    }
    b.add(base + "skeleton", whole);
    for (std::size_t k = 0; k < p.joints.size(); ++k) {
      const auto& j = p.joints[k];
      lo_message m = lo_message_new();
      if (m != nullptr) {
        lo_message_add_float(m, j.x);
        lo_message_add_float(m, j.y);
        lo_message_add_float(m, j.z);
        lo_message_add_float(m, j.confidence);
      }
      // Labels are looked up by position, so p.joints must follow the joint order of its block in
      // the layout.
      b.add(base + address_part(joints[k].label), m);
    }
  }
  add_leaves(b, now_present);
  // Replaced only after add_leaves has compared against the old list. If an allocation throws
  // earlier, present_ is unchanged.
  present_ = std::move(now_present);
  return b;
}

osc_bundle mocap_bundler::farewell(osc_time_tag tag) {
  osc_bundle b(tag);
  b.add("/orvessa/people", lo_message_new());
  // An empty list of those now present makes everyone in present_ leave, in step with the empty
  // people message. Clearing present_ afterwards keeps a second farewell from repeating the
  // leaves.
  add_leaves(b, {});
  present_.clear();
  return b;
}

void mocap_bundler::add_leaves(osc_bundle& b, const std::vector<double>& now_present) {
  for (double id : present_) {
    if (std::find(now_present.begin(), now_present.end(), id) == now_present.end()) {
      b.add("/orvessa/leave", id_message(id));
    }
  }
}

}  // namespace navo_cli
