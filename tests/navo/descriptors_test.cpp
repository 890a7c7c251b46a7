#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <optional>
#include <vector>

#include "platform/descriptors.hpp"

namespace {

using navo::detail::descriptors_free;

constexpr std::size_t list_always = std::numeric_limits<std::size_t>::max();

// Opens `count` descriptors while it lives.
struct held_descriptors {
  explicit held_descriptors(int count) {
    for (int i = 0; i < count; ++i) fds.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  }
  ~held_descriptors() {
    for (const int fd : fds) ::close(fd);
  }
  std::vector<int> fds;
};

TEST(descriptors, the_room_is_exact_when_in_doubt_and_a_lower_bound_only_when_ample) {
  const std::optional<std::size_t> exact = descriptors_free(list_always);
  ASSERT_TRUE(exact.has_value());
  {
    const held_descriptors held(10);
    EXPECT_EQ(descriptors_free(list_always), *exact - 10);
  }
  // A bound that asks for little may come from the table's size: never more than the room.
  for (const std::size_t enough : {std::size_t{1}, std::size_t{64}, *exact}) {
    SCOPED_TRACE(enough);
    const std::optional<std::size_t> bound = descriptors_free(enough);
    ASSERT_TRUE(bound.has_value());
    EXPECT_LE(*bound, *exact);
    EXPECT_GE(*bound, std::min(enough, *exact));
  }
}

TEST(descriptors, near_the_limit_every_descriptor_is_counted) {
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  const std::size_t open_now =
      static_cast<std::size_t>(was.rlim_cur) - *descriptors_free(list_always);
  // A limit a little above what is open: the table's size cannot show the room.
  rlimit tight = was;
  tight.rlim_cur = static_cast<rlim_t>(open_now + 20);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  const std::optional<std::size_t> room = descriptors_free(8);
  std::optional<std::size_t> fuller;
  {
    const held_descriptors held(15);
    fuller = descriptors_free(8);
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &was), 0);
  EXPECT_EQ(room, std::optional<std::size_t>(20));
  EXPECT_EQ(fuller, std::optional<std::size_t>(5));
}

}  // namespace
