#pragma once

// What `navo osc STREAM --to` sends: one bundle per sample, time-tagged with the sample's
// capture time. A Mocap stream becomes messages per tracked person and joint (docs/osc.md);
// any other stream one message with every channel.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <lo/lo.h>

#include "mocap_layout.hpp"
#include "osc_time.hpp"

namespace navo_cli {

// One bundle and the messages in it; move-only, freed with its messages.
class osc_bundle {
 public:
  explicit osc_bundle(osc_time_tag tag);
  osc_bundle(osc_bundle&& other) noexcept;
  osc_bundle& operator=(osc_bundle&&) = delete;
  osc_bundle(const osc_bundle&) = delete;
  osc_bundle& operator=(const osc_bundle&) = delete;
  ~osc_bundle();

  // Adds a message, which the bundle then owns.
  void add(const std::string& address, lo_message message);
  // Returns how many bytes the bundle takes on the wire.
  std::size_t size() const;
  std::size_t messages() const { return messages_; }
  lo_bundle get() const { return bundle_; }

 private:
  lo_bundle bundle_;
  std::size_t messages_ = 0;
};

// Returns text fit to be one part of an OSC address: the characters OSC reserves (space, # * ,
// / ? [ ] { }) and those outside printable ASCII become '_'; empty text becomes "_".
std::string address_part(const std::string& text);

// Returns "/navo/<name>" for a stream's name.
std::string stream_address(const std::string& name);

// Returns the bundle of one sample of a stream that is not Mocap: one message at address
// with every channel, typed from the channel format (f, d, s, i, or h for int64).
template <class T>
osc_bundle channels_bundle(const std::string& address, const std::vector<T>& sample,
                           osc_time_tag tag);

// Turns the samples of a Mocap stream into bundles, keeping who is present from one sample
// to the next so that it can say who appeared and who left.
class mocap_bundler {
 public:
  explicit mocap_bundler(mocap_layout layout);

  // Returns the bundle of one sample: /orvessa/people, /orvessa/enter for each person new
  // since the last sample, per person /orvessa/<id>/skeleton and /orvessa/<id>/<Joint>, then
  // /orvessa/leave for each person gone.
  osc_bundle bundle(const std::vector<float>& sample, osc_time_tag tag);
  // Returns the bundle that says everyone present has left (the stream ended, the bridge stops).
  osc_bundle farewell(osc_time_tag tag);

  const mocap_layout& layout() const { return layout_; }

 private:
  void add_leaves(osc_bundle& b, const std::vector<double>& now_present);

  mocap_layout layout_;
  std::vector<double> present_;  // tracking ids in the last sample, in block order
};

// Returns a tracking id as it appears in addresses: a whole number in decimal ("7"), any
// other value as the shortest text that reads back as the same float.
std::string tracking_id_text(double id);

}  // namespace navo_cli
