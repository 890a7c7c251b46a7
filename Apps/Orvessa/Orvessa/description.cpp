/*
 * Builds the stream's description as three sections under one root: setup, channels and
 * acquisition. The channels section spells out again the layout that pack_skeleton_sample writes,
 * and no check here compares the two, so a change to either needs the same change in the other.
 * Each joint channel names its marker by label, so sensor::joint_name and sensor::joint_names have
 * to agree.
 */
#include "description.hpp"

#include <string>

#include "format_number.hpp"
#include "skeleton_sample.hpp"

namespace orvessa {

namespace {

// The camera's fields of view in degrees, as 32-bit floats: 45.6 has no exact float form, so
// its text is "45.5999985".
constexpr float diagonal_fov = 70.0f;
constexpr float horizontal_fov = 58.5f;
constexpr float vertical_fov = 45.6f;

void describe_setup(navo::xml_element setup) {
  navo::xml_element camera = setup.append_child("cameras").append_child("camera");
  camera.append_child_value("label", "Kinect");
  camera.append_child("position")
      .append_child_value("X", "0.0")
      .append_child_value("Y", "0.0")
      .append_child_value("Z", "0.0");
  camera.append_child_value("diagonal_fov", format_number(diagonal_fov))
      .append_child_value("horizontal_fov", format_number(horizontal_fov))
      .append_child_value("vertical_fov", format_number(vertical_fov));

  navo::xml_element markers = setup.append_child("markers");
  for (const sensor::joint j : sensor::all_joints) {
    // The id also locates the joint's data: its channels start at 82 * block + 4 * id, so id 3 has
    // channels 12 to 15 in block 0 and 94 to 97 in block 1.
    markers.append_child("marker")
        .append_child_value("label", sensor::joint_name(j))
        .append_child_value("id", format_number(sensor::joint_index(j)));
  }
}

void describe_channels(navo::xml_element channels) {
  struct joint_channel {
    const char* suffix;
    const char* type;
    const char* unit;
  };
  // Row order is channel order: it must match channels[0] to channels[3] in pack_entry.
  static const joint_channel per_joint[] = {{"_X", "PositionX", "meters"},
                                            {"_Y", "PositionY", "meters"},
                                            {"_Z", "PositionZ", "meters"},
                                            {"_Conf", "Confidence", "normalized"}};
  for (std::int32_t b = 0; b < block_count; ++b) {
    // Joint labels carry no block number, so both blocks repeat them and only position tells the
    // skeletons apart.
    for (const char* label : sensor::joint_names) {
      for (const auto& c : per_joint) {
        channels.append_child("channel")
            .append_child_value("label", std::string(label) + c.suffix)
            .append_child_value("marker", label)
            .append_child_value("type", c.type)
            .append_child_value("unit", c.unit);
      }
    }
    // These two follow the joints because they describe the whole skeleton, hence no marker:
    // channels 80 and 81, then 162 and 163.
    channels.append_child("channel")
        .append_child_value("label", "SkeletonTrackingId" + format_number(b))
        .append_child_value("type", "TrackingId");
    channels.append_child("channel").append_child_value("label",
                                                        "SkeletonQualityFlags" + format_number(b));
  }
}

}  // namespace

void describe_skeleton_stream(navo::stream_info& info) {
  describe_setup(info.desc().append_child("setup"));
  describe_channels(info.desc().append_child("channels"));
  info.desc()
      .append_child("acquisition")
      .append_child_value("manufacturer", "Microsoft")
      .append_child_value("model", "Kinect 1.0");
}

}  // namespace orvessa
