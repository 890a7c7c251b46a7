# The sources of the sensor libraries that other builds compile in themselves (the fuzz
# targets, which also build without the program), so that they are listed once. Paths are
# relative to sensor/.
set(orvessa_sensor_common_sources
  common/sensor_base.cpp
  common/file_text.cpp
  common/number_text.cpp)
# The replay's readers of recording files and what it plays of them.
set(orvessa_sensor_recording_sources
  replay/recording.cpp
  replay/bvh_parse.cpp
  replay/bvh_kinematics.cpp
  replay/bvh_retarget.cpp
  replay/navo_recording.cpp
  replay/player.cpp)
