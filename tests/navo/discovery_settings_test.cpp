// Discovery settings: defaults, every NAVO_* variable, bad values named in the error, and the
// settings file, found where it belongs and read only when it is small and regular.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "discovery_fixtures.hpp"
#include "navo/error.hpp"

namespace {

using namespace discovery_fixtures;
using navo_test::temp_dir;

// Turns the outcome of a load into one string, so the tests below can compare whole messages with
// a single EXPECT_EQ. A load that succeeds gives "no error", which then shows up as a plain
// mismatch where a message was expected. Only navo::config_error is caught: any other exception
// escapes and fails the test. The text is returned as a std::string because what() points into an
// exception that is gone once the handler ends.
std::string load_error(const environment& env) {
  try {
    settings::load(lookup(env));
  } catch (const navo::config_error& e) {
    return e.what();
  }
  return "no error";
}

TEST(settings, defaults_stay_on_this_machine) {
  const settings config = settings::load(lookup({}));
  EXPECT_EQ(config.scope, settings::scope_t::machine);
  EXPECT_EQ(config.bind_address(), "127.0.0.1");
  EXPECT_EQ(config.port, 16571);
  EXPECT_EQ(config.multicast_group, "239.255.172.215");
  EXPECT_EQ(config.multicast_ttl, 1);
  EXPECT_TRUE(config.peers.empty());
  EXPECT_EQ(config.history_seconds, 10.0);
  // 16u << 20 is 16 * 1048576 = 16777216 bytes.
  EXPECT_EQ(config.history_bytes, 16u << 20);
}

TEST(settings, reads_every_variable) {
  // Several values sit on the edge of their range: 65535 is the highest port, and 0 is the lowest
  // time to live and the lowest byte count. The table of bad values holds the neighbours just
  // outside, such as 65536 and 256, so the limits are pinned from both sides.
  const settings config = settings::load(lookup({{"NAVO_SCOPE", "network"},
                                                 {"NAVO_DISCOVERY_PORT", "65535"},
                                                 {"NAVO_MULTICAST_GROUP", "224.0.0.251"},
                                                 {"NAVO_MULTICAST_TTL", "0"},
                                                 {"NAVO_PEERS", " lab-3.local , 10.1.2.3,x "},
                                                 {"NAVO_HISTORY_SECONDS", "2.5"},
                                                 {"NAVO_HISTORY_BYTES", "0"}}));
  EXPECT_EQ(config.scope, settings::scope_t::network);
  EXPECT_EQ(config.bind_address(), "0.0.0.0");
  EXPECT_EQ(config.port, 65535);
  EXPECT_EQ(config.multicast_group, "224.0.0.251");
  EXPECT_EQ(config.multicast_ttl, 0);
  // Blanks around an entry are dropped and the order is kept. The extra parentheses are needed
  // because the preprocessor would otherwise split the macro's arguments at the commas inside the
  // braces.
  EXPECT_EQ(config.peers, (std::vector<std::string>{"lab-3.local", "10.1.2.3", "x"}));
  EXPECT_EQ(config.history_seconds, 2.5);
  EXPECT_EQ(config.history_bytes, 0u);
  // An empty variable is as good as unset.
  EXPECT_EQ(settings::load(lookup({{"NAVO_SCOPE", ""}})).scope, settings::scope_t::machine);
  // Machine scope accepts peers that are this machine.
  EXPECT_EQ(settings::load(lookup({{"NAVO_PEERS", "127.0.0.1,localhost,127.9.9.9"}})).peers.size(),
            3u);
}

TEST(settings, bad_values_are_named_in_the_error) {
  struct case_t {
    environment env;
    const char* message;
  };
  const case_t cases[] = {
      {{{"NAVO_SCOPE", "global"}}, "NAVO_SCOPE='global' is invalid: expected machine or network"},
      {{{"NAVO_SCOPE", "Network"}}, "NAVO_SCOPE='Network' is invalid: expected machine or network"},
      {{{"NAVO_DISCOVERY_PORT", "0"}},
       "NAVO_DISCOVERY_PORT='0' is invalid: expected a port from 1 to 65535"},
      {{{"NAVO_DISCOVERY_PORT", "65536"}},
       "NAVO_DISCOVERY_PORT='65536' is invalid: expected a port from 1 to 65535"},
      {{{"NAVO_DISCOVERY_PORT", "-1"}},
       "NAVO_DISCOVERY_PORT='-1' is invalid: expected a port from 1 to 65535"},
      {{{"NAVO_DISCOVERY_PORT", "99999999999999999999"}},
       "NAVO_DISCOVERY_PORT='99999999999999999999' is invalid: expected a port from 1 to 65535"},
      {{{"NAVO_DISCOVERY_PORT", "80 "}},
       "NAVO_DISCOVERY_PORT='80 ' is invalid: expected a port from 1 to 65535"},
      {{{"NAVO_MULTICAST_GROUP", "10.0.0.1"}},
       "NAVO_MULTICAST_GROUP='10.0.0.1' is invalid: expected an IPv4 multicast address from "
       "224.0.0.0 to 239.255.255.255"},
      {{{"NAVO_MULTICAST_GROUP", "239.1"}},
       "NAVO_MULTICAST_GROUP='239.1' is invalid: expected an IPv4 multicast address from "
       "224.0.0.0 to 239.255.255.255"},
      {{{"NAVO_MULTICAST_TTL", "256"}},
       "NAVO_MULTICAST_TTL='256' is invalid: expected a time to live from 0 to 255"},
      {{{"NAVO_MULTICAST_TTL", "one"}},
       "NAVO_MULTICAST_TTL='one' is invalid: expected a time to live from 0 to 255"},
      {{{"NAVO_SCOPE", "network"}, {"NAVO_PEERS", "a,,b"}},
       "NAVO_PEERS='a,,b' is invalid: expected a comma-separated list of host names or IPv4 "
       "addresses, and '' is neither"},
      {{{"NAVO_SCOPE", "network"}, {"NAVO_PEERS", "lab_3"}},
       "NAVO_PEERS='lab_3' is invalid: expected a comma-separated list of host names or IPv4 "
       "addresses, and 'lab_3' is neither"},
      {{{"NAVO_SCOPE", "network"}, {"NAVO_PEERS", "10.0.0.300"}},
       "NAVO_PEERS='10.0.0.300' is invalid: expected a comma-separated list of host names or "
       "IPv4 addresses, and '10.0.0.300' is neither"},
      {{{"NAVO_PEERS", "127.0.0.1,10.0.0.5"}},
       "NAVO_PEERS='10.0.0.5' is invalid: expected peers on this machine (127.0.0.0/8 or "
       "localhost) unless NAVO_SCOPE=network"},
      {{{"NAVO_HISTORY_SECONDS", "-1"}},
       "NAVO_HISTORY_SECONDS='-1' is invalid: expected seconds from 0 to 3600"},
      {{{"NAVO_HISTORY_SECONDS", "1e3"}},
       "NAVO_HISTORY_SECONDS='1e3' is invalid: expected seconds from 0 to 3600"},
      {{{"NAVO_HISTORY_SECONDS", "3600.5"}},
       "NAVO_HISTORY_SECONDS='3600.5' is invalid: expected seconds from 0 to 3600"},
      {{{"NAVO_HISTORY_BYTES", "1.5"}},
       "NAVO_HISTORY_BYTES='1.5' is invalid: expected bytes from 0 to 1073741824"},
      {{{"NAVO_HISTORY_BYTES", "1073741825"}},
       "NAVO_HISTORY_BYTES='1073741825' is invalid: expected bytes from 0 to 1073741824"},
      {{{"NAVO_HISTORY_BYTES", "99999999999999999999"}},
       "NAVO_HISTORY_BYTES='99999999999999999999' is invalid: expected bytes from 0 to "
       "1073741824"},
      {{{"NAVO_CONFIG", "/nonexistent/navo.conf"}},
       "NAVO_CONFIG='/nonexistent/navo.conf' is invalid: expected a readable settings file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // EXPECT and not ASSERT, so one wrong message does not hide the rows after it.
    EXPECT_EQ(load_error(c.env), c.message);
  }
}

TEST(settings, file_is_read_and_the_environment_wins) {
  temp_dir dir{"navo-discovery"};
  const std::string path = dir.write("custom.conf",
                                     "# discovery for the lab\n"
                                     "\n"
                                     "  scope = network   # reach the other hosts\n"
                                     "discovery_port=17000\n"
                                     "multicast_group = 239.1.2.3\n"
                                     "multicast_ttl = 4\n"
                                     "peers = lab-2, 10.0.0.2\n"
                                     "history_seconds = 30\n");
  const settings from_file = settings::load(lookup({{"NAVO_CONFIG", path}}));
  EXPECT_EQ(from_file.scope, settings::scope_t::network);
  EXPECT_EQ(from_file.port, 17000);
  EXPECT_EQ(from_file.multicast_group, "239.1.2.3");
  EXPECT_EQ(from_file.multicast_ttl, 4);
  EXPECT_EQ(from_file.peers, (std::vector<std::string>{"lab-2", "10.0.0.2"}));
  EXPECT_EQ(from_file.history_seconds, 30.0);

  // The environment wins setting by setting, not as a whole: the time to live becomes 2 instead of
  // the file's 4, while the port stays at the file's 17000.
  const settings overridden =
      settings::load(lookup({{"NAVO_CONFIG", path}, {"NAVO_MULTICAST_TTL", "2"}}));
  EXPECT_EQ(overridden.multicast_ttl, 2);
  EXPECT_EQ(overridden.port, 17000);
  // The file's peers need network scope; the environment taking it back is an error naming
  // where the peers came from.
  EXPECT_EQ(load_error({{"NAVO_CONFIG", path}, {"NAVO_SCOPE", "machine"}}),
            path +
                ":7: peers='lab-2' is invalid: expected peers on this machine (127.0.0.0/8 or "
                "localhost) unless NAVO_SCOPE=network");
}

TEST(settings, file_is_found_in_the_default_places) {
  temp_dir dir{"navo-discovery"};
  // Each candidate file holds a different port, so the port that comes back tells which file was
  // read.
  dir.write("home/.config/navo/navo.conf", "discovery_port = 17001\n");
  dir.write("xdg/navo/navo.conf", "discovery_port = 17002\n");
  const std::string home = dir.path() + "/home";
  const std::string xdg = dir.path() + "/xdg";
  EXPECT_EQ(settings::load(lookup({{"HOME", home}})).port, 17001);
  // Both files exist here, so 17002 shows that XDG_CONFIG_HOME is preferred to the .config folder
  // under HOME.
  EXPECT_EQ(settings::load(lookup({{"HOME", home}, {"XDG_CONFIG_HOME", xdg}})).port, 17002);
  // NAVO_CONFIG names the one file to read.
  const std::string own = dir.write("own.conf", "discovery_port = 17003\n");
  EXPECT_EQ(settings::load(lookup({{"HOME", home}, {"NAVO_CONFIG", own}})).port, 17003);
  // No file where the search looks is no error.
  EXPECT_EQ(settings::load(lookup({{"HOME", dir.path()}})).port, 16571);
}

TEST(settings, file_errors_name_the_file_and_line) {
  temp_dir dir{"navo-discovery"};
  struct case_t {
    const char* text;
    const char* message;  // after "<path>:"
  };
  const case_t cases[] = {
      {"scope = machine\nscope = global\n",
       "2: scope='global' is invalid: expected machine or network"},
      {"# ok\ncolour = red\n", "2: unknown setting 'colour'"},
      {"discovery_port 17000\n", "1: expected key = value, got 'discovery_port 17000'"},
      {"multicast_ttl =\n",
       "1: multicast_ttl='' is invalid: expected a time to live from 0 to 255"},
      {"NAVO_SCOPE = network\n", "1: unknown setting 'NAVO_SCOPE'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The rows share one file name, which works because each load has finished before the next row
    // is written.
    const std::string path = dir.write("bad.conf", c.text);
    EXPECT_EQ(load_error({{"NAVO_CONFIG", path}}), path + ":" + c.message);
  }
}

TEST(settings, only_a_small_regular_file_is_read) {
  // Each of these once read nothing and passed (a directory), read until memory ran out
  // (/dev/zero) or waited forever for a writer (a FIFO).
  temp_dir dir{"navo-discovery"};
  const std::string folder = dir.path() + "/folder.conf";
  std::filesystem::create_directory(folder);
  const std::string fifo = dir.path() + "/fifo.conf";
  // ASSERT, because without the FIFO its row would only exercise a missing file. Mode 0600 lets
  // the owner read it, so permissions are not the reason for the refusal.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // 70000 bytes is over the limit of 65536, and the content is a single comment line, so the size
  // is the only thing to object to.
  const std::string large = dir.write("large.conf", std::string(70000, '#'));
  struct case_t {
    std::string path;
    std::string expected;
  };
  const case_t cases[] = {
      {folder, "a regular settings file, not a directory"},
      {fifo, "a regular settings file, not a FIFO"},
      {"/dev/zero", "a regular settings file, not a character device"},
      {large, "a settings file of at most 65536 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Opening a FIFO for reading normally blocks until a writer appears, so if the file type were
    // not checked in time this loop could hang instead of failing.
    EXPECT_EQ(load_error({{"NAVO_CONFIG", c.path}}),
              "NAVO_CONFIG='" + c.path + "' is invalid: expected " + c.expected);
  }
  // A file at the default place is checked the same way, naming where it was looked for.
  std::filesystem::create_directories(dir.path() + "/xdg/navo/navo.conf");
  // A missing default file is ignored, but one that exists and is not a regular file is an error.
  // The message starts with the unexpanded pattern and then quotes the actual path.
  EXPECT_EQ(load_error({{"XDG_CONFIG_HOME", dir.path() + "/xdg"}}),
            "$XDG_CONFIG_HOME/navo/navo.conf='" + dir.path() +
                "/xdg/navo/navo.conf' is invalid: expected a regular settings file, not a "
                "directory");
  // Up to the bound is fine.
  const std::string fits =
      dir.write("fits.conf", "discovery_port = 17004\n" + std::string(60000, '#'));
  // The setting line takes 23 bytes, so the file has 60023, under the limit. Getting 17004 shows
  // that it was read and not skipped.
  EXPECT_EQ(settings::load(lookup({{"NAVO_CONFIG", fits}})).port, 17004);
}

}  // namespace
