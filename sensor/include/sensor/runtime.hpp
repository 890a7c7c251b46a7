#pragma once

// The sensor-runtime seam: what every sensor runtime must provide.
//
// A sensor runtime is a shared library with the soname liborvessa_sensor.so.1 that exports the
// two C functions get_sensor_count() and create_sensor_by_index() below. Every other operation
// is reached through the operation table of the sensor_interface that create_sensor_by_index()
// hands out. The program links against the soname only and the dynamic loader picks the file
// (LD_LIBRARY_PATH first, then the program's RUNPATH $ORIGIN/../lib), so a simulator, a replay
// of recordings, a bridge to a real tracker or a test double drops in without rebuilding the
// program.
//
// Every operation except sensor_identifier() returns a result_code: zero or positive is
// success, negative is failure. Callers judge a result by its sign only; the SENSOR_E* values
// below are what the runtimes in this tree return, and another runtime may use other negative
// values.
//
// Threads: a runtime must allow its operations to be called from any one thread at a time; the
// program calls all of them from the thread that entered main().
//
// The header is plain C so that a runtime can be written in C as well as in C++.

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "skeleton_frame is a little-endian record; this platform is big-endian"
#endif

#ifdef __cplusplus
extern "C" {
#endif

// A signed 32-bit result; negative means failure.
typedef int32_t result_code;

enum {
  SENSOR_OK = 0,
  SENSOR_EFAIL = -1,      // unspecified failure
  SENSOR_ETIMEDOUT = -2,  // no frame came within the wait limit
  SENSOR_ENODEV = -3,     // no sensor with that index
  SENSOR_EINVAL = -4,     // an argument is invalid (a null out-pointer, ...)
  SENSOR_ESTATE = -5,     // the call is not allowed in the sensor's current state
  SENSOR_ECONFIG = -6,    // the runtime's own settings are invalid (see its documentation)
};

// Feature flags of initialize(): the skeleton tracker is to be started.
#define SENSOR_INITIALIZE_SKELETON 0x00000008u

// Flags of enable_skeleton_tracking(): deliver every frame, also frames nobody is tracked in.
// Without it a runtime may hold back frames that track nobody.
#define SKELETON_TRACKING_EVERY_FRAME 0x00000001u

// Tracking state of a skeleton entry.
#define SKELETON_NOT_TRACKED 0
#define SKELETON_POSITION_ONLY 1  // someone is there; no joints
#define SKELETON_TRACKED 2        // all twenty joints are filled in

// Tracking level of a joint.
#define JOINT_NOT_TRACKED 0  // position is a guess or stale; do not trust it
#define JOINT_INFERRED 1     // position inferred from the joints around it
#define JOINT_TRACKED 2

// Quality flags of a skeleton: the person reaches beyond that edge of the field of view.
#define SKELETON_CLIPPED_RIGHT 0x00000001u   // the +x edge
#define SKELETON_CLIPPED_LEFT 0x00000002u    // the -x edge
#define SKELETON_CLIPPED_TOP 0x00000004u     // the +y edge
#define SKELETON_CLIPPED_BOTTOM 0x00000008u  // the -y edge

#define SKELETON_JOINT_COUNT 20
#define SKELETON_ENTRY_COUNT 6

// A joint position in camera space, meters: x across, y up, z away from the sensor.
// w is 1.0 from the runtimes in this tree and is never read by the program.
typedef struct joint_position {
  float x, y, z, w;
} joint_position;

// One of the six entries of a frame (436 bytes). Joint j is in the order HipCenter, Spine,
// ShoulderCenter, Head, ShoulderLeft, ElbowLeft, WristLeft, HandLeft, ShoulderRight,
// ElbowRight, WristRight, HandRight, HipLeft, KneeLeft, AnkleLeft, FootLeft, HipRight,
// KneeRight, AnkleRight, FootRight (sensor/joints.hpp names them for C++).
typedef struct skeleton_entry {
  int32_t tracking_state;  // SKELETON_*: only SKELETON_TRACKED entries carry joints
  uint32_t tracking_id;    // stays the same while one person stays in view
  uint8_t reserved[24];    // runtime-defined; zero from the runtimes in this tree
  joint_position joints[SKELETON_JOINT_COUNT];
  int32_t joint_levels[SKELETON_JOINT_COUNT];  // JOINT_*
  uint32_t quality_flags;                      // SKELETON_CLIPPED_*
} skeleton_entry;

// The record get_next_skeleton_frame() fills: a 48-byte header and six entries, 2664 bytes.
typedef struct skeleton_frame {
  uint8_t header[48];  // runtime-defined; never read by the program
  skeleton_entry entries[SKELETON_ENTRY_COUNT];
} skeleton_frame;

#ifdef __cplusplus
#define SENSOR_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define SENSOR_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif
SENSOR_STATIC_ASSERT(sizeof(joint_position) == 16, "joint position is 16 bytes");
SENSOR_STATIC_ASSERT(offsetof(skeleton_entry, tracking_state) == 0, "state at 0");
SENSOR_STATIC_ASSERT(offsetof(skeleton_entry, tracking_id) == 4, "tracking id at 4");
SENSOR_STATIC_ASSERT(offsetof(skeleton_entry, joints) == 32, "joint positions at 32");
SENSOR_STATIC_ASSERT(offsetof(skeleton_entry, joint_levels) == 352, "joint levels at 352");
SENSOR_STATIC_ASSERT(offsetof(skeleton_entry, quality_flags) == 432, "quality flags at 432");
SENSOR_STATIC_ASSERT(sizeof(skeleton_entry) == 436, "an entry is 436 bytes");
SENSOR_STATIC_ASSERT(offsetof(skeleton_frame, entries) == 48, "entries follow a 48-byte header");
SENSOR_STATIC_ASSERT(sizeof(skeleton_frame) == 2664, "a frame is 2664 bytes");
#undef SENSOR_STATIC_ASSERT

typedef struct sensor_interface sensor_interface;

// The operations of one sensor. Each takes the sensor it was reached through as `self`.
typedef struct sensor_operations {
  // Starts the sensor with the features in `flags` (SENSOR_INITIALIZE_*).
  // Negative: the sensor could not be started; it stays uninitialised.
  result_code (*initialize)(sensor_interface* self, uint32_t flags);

  // Switches on skeleton tracking. `frame_ready_event` is a handle the runtime signals when a
  // frame is ready, or NULL for none (the caller waits in get_next_skeleton_frame() instead);
  // `flags` are SKELETON_TRACKING_*.
  // Negative: tracking is off (for instance SENSOR_ESTATE before a successful initialize()
  // with SENSOR_INITIALIZE_SKELETON).
  result_code (*enable_skeleton_tracking)(sensor_interface* self, void* frame_ready_event,
                                          uint32_t flags);

  // Waits at most `wait_ms` milliseconds for the next frame not yet handed out and fills
  // `*frame` with it. A runtime that is behind hands out the newest frame and drops the older
  // ones. It waits by sleeping, never by spinning.
  // Negative: no frame came in time (SENSOR_ETIMEDOUT) or an error; `*frame` is then
  // unspecified and must not be read. The caller owns `*frame`.
  result_code (*get_next_skeleton_frame)(sensor_interface* self, uint32_t wait_ms,
                                         skeleton_frame* frame);

  // Returns the sensor's identity as a NUL-terminated wide string that stays the same for the
  // same device, or NULL when the runtime has none. The runtime owns the string; it stays
  // valid as long as the sensor.
  const wchar_t* (*sensor_identifier)(sensor_interface* self);
} sensor_operations;

// A sensor: the runtime's own object, of which the caller sees only the operation table.
struct sensor_interface {
  const sensor_operations* ops;
};

#if defined(__GNUC__)
#define SENSOR_RUNTIME_EXPORT __attribute__((visibility("default")))
#else
#define SENSOR_RUNTIME_EXPORT
#endif

// Writes the number of attached sensors to `*count`.
// Negative: the count is unknown (SENSOR_ECONFIG when the runtime's settings are invalid,
// SENSOR_EINVAL for a null `count`) and `*count` is left as it was.
SENSOR_RUNTIME_EXPORT result_code get_sensor_count(int32_t* count);

// Writes the sensor with index `index` (0 to count - 1) to `*sensor`.
// The runtime owns the sensor: it is never released by the caller and stays valid until the
// process ends. Asking again for the same index returns the same sensor.
// Negative: `*sensor` is left as it was (SENSOR_ENODEV for an index out of range).
SENSOR_RUNTIME_EXPORT result_code create_sensor_by_index(int32_t index, sensor_interface** sensor);

// The names the two exports are looked up by, for a program that loads a runtime itself.
#define SENSOR_GET_SENSOR_COUNT_SYMBOL "get_sensor_count"
#define SENSOR_CREATE_SENSOR_BY_INDEX_SYMBOL "create_sensor_by_index"

typedef result_code (*get_sensor_count_fn)(int32_t* count);
typedef result_code (*create_sensor_by_index_fn)(int32_t index, sensor_interface** sensor);

#ifdef __cplusplus
}  // extern "C"
#endif
