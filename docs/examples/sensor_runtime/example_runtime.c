/* A minimal sensor runtime: one sensor, "example-runtime-0", that sees one person standing
 * still 2.5 m in front of the camera, 30 frames a second. A bridge to a real tracker has the
 * same shape: fill the frame from the tracker in get_next_skeleton_frame(). */
#define _POSIX_C_SOURCE 200809L /* clock_nanosleep */

#include <errno.h>
#include <string.h>
#include <time.h>

#include <sensor/runtime.hpp>

enum { frames_per_second = 30 };

typedef struct example_sensor {
  sensor_interface base; /* first, so that a sensor_interface* is an example_sensor* */
  int initialized;
  int tracking;
  struct timespec next_frame;
} example_sensor;

static result_code example_initialize(sensor_interface* self, uint32_t flags) {
  example_sensor* s = (example_sensor*)self;
  if ((flags & SENSOR_INITIALIZE_SKELETON) == 0) return SENSOR_EINVAL;
  s->initialized = 1;
  return SENSOR_OK;
}

static result_code example_enable(sensor_interface* self, void* event, uint32_t flags) {
  example_sensor* s = (example_sensor*)self;
  (void)event;
  (void)flags;
  if (!s->initialized) return SENSOR_ESTATE;
  s->tracking = 1;
  clock_gettime(CLOCK_MONOTONIC, &s->next_frame);
  return SENSOR_OK;
}

static void add_ns(struct timespec* t, long ns) {
  t->tv_nsec += ns;
  while (t->tv_nsec >= 1000000000L) {
    t->tv_nsec -= 1000000000L;
    t->tv_sec += 1;
  }
}

static int before(const struct timespec* a, const struct timespec* b) {
  return a->tv_sec < b->tv_sec || (a->tv_sec == b->tv_sec && a->tv_nsec < b->tv_nsec);
}

static result_code example_next(sensor_interface* self, uint32_t wait_ms, skeleton_frame* frame) {
  example_sensor* s = (example_sensor*)self;
  struct timespec limit;
  int j;
  if (!s->tracking) return SENSOR_ESTATE;
  clock_gettime(CLOCK_MONOTONIC, &limit);
  add_ns(&limit, (long)wait_ms * 1000000L);
  /* Sleep, never spin, until the frame is due, or the wait limit when that comes first. */
  if (before(&limit, &s->next_frame)) {
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &limit, NULL) == EINTR) {
    }
    return SENSOR_ETIMEDOUT;
  }
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &s->next_frame, NULL) == EINTR) {
  }
  add_ns(&s->next_frame, 1000000000L / frames_per_second);

  memset(frame, 0, sizeof *frame);
  frame->entries[0].tracking_state = SKELETON_TRACKED;
  frame->entries[0].tracking_id = 1;
  for (j = 0; j < SKELETON_JOINT_COUNT; ++j) {
    frame->entries[0].joints[j].x = 0.0f;
    frame->entries[0].joints[j].y = 1.0f - 0.1f * (float)j;
    frame->entries[0].joints[j].z = 2.5f;
    frame->entries[0].joints[j].w = 1.0f;
    frame->entries[0].joint_levels[j] = JOINT_TRACKED;
  }
  return SENSOR_OK;
}

static const wchar_t* example_identifier(sensor_interface* self) {
  (void)self;
  return L"example-runtime-0";
}

static const sensor_operations example_operations = {example_initialize, example_enable,
                                                     example_next, example_identifier};

/* The runtime owns its one sensor for as long as the process runs. */
static example_sensor the_sensor = {{&example_operations}, 0, 0, {0, 0}};

SENSOR_RUNTIME_EXPORT result_code get_sensor_count(int32_t* count) {
  if (count == NULL) return SENSOR_EINVAL;
  *count = 1;
  return SENSOR_OK;
}

SENSOR_RUNTIME_EXPORT result_code create_sensor_by_index(int32_t index, sensor_interface** sensor) {
  if (sensor == NULL) return SENSOR_EINVAL;
  if (index != 0) return SENSOR_ENODEV;
  *sensor = &the_sensor.base;
  return SENSOR_OK;
}
