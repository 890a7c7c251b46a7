// Private streams: key files, allow-lists, the settings that make a process's outlets
// private, and consumers with and without a listed key, in one process on loopback.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "discovery/settings.hpp"
#include "navo/navo.hpp"
#include "security/keys.hpp"
#include "support.hpp"

namespace {

using navo_test::unique_name;

// A folder of key files of this test's own, each written with the mode given.
class key_dir : public navo_test::temp_dir {
 public:
  key_dir() : temp_dir("navo-keys") {}
  // Writes text to name with mode; returns the full path.
  std::string write(const std::string& name, const std::string& text, mode_t mode = 0600) const {
    // The mode is set by chmod once the file is written, because the umask does not cut chmod
    // down: a test gets exactly 0640 or 0604 whatever the process's umask is.
    const std::string path = temp_dir::write(name, text);
    ::chmod(path.c_str(), mode);
    return path;
  }
};

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The mask drops the file type and keeps the permission bits, so a regular file can be compared
// with plain 0600. If stat fails, the zeroed struct gives 0, which matches no mode expected here.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Turns an expected failure into text that can be compared whole. An action that throws nothing
// gives "no error", so the failed comparison shows what happened; exceptions of other types pass
// through and fail the test.
std::string config_error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const navo::config_error& e) {
    return e.what();
  }
  return "no error";
}

// ---------------------------------------------------------------------------------------------
// Key files

TEST(key_files, keygen_writes_a_private_secret_and_a_public_key_that_belong_together) {
  key_dir dir;
  // Even a process that lets everyone read what it creates gets a secret file for its owner.
  const mode_t previous = ::umask(0);
  // Called while the umask is 0, so the modes checked below are those the function chose itself.
  // The umask belongs to the whole process, which is why the old one is put back at once.
  const std::string public_key = navo::write_key_files(dir.file("me"), dir.file("me.pub"));
  ::umask(previous);
  EXPECT_EQ(mode_of(dir.file("me")), 0600u);
  EXPECT_EQ(mode_of(dir.file("me.pub")), 0644u);
  EXPECT_EQ(navo::detail::read_key_pair(dir.file("me")).public_key, public_key);
  // The public file is a valid one-line allow-list, and holds no secret.
  EXPECT_EQ(navo::detail::read_allow_list(dir.file("me.pub")),
            std::vector<std::string>{public_key});
  EXPECT_EQ(
      read_text(dir.file("me.pub")).find(navo::detail::read_key_pair(dir.file("me")).secret_key),
      std::string::npos);
  // Nothing is replaced, and no temporary file is left behind.
  EXPECT_THROW(navo::write_key_files(dir.file("me"), dir.file("other.pub")), navo::error);
  // The secret path was taken and the public one was free. The refusal must leave the free one
  // unwritten too, or a public key without its secret would remain.
  EXPECT_FALSE(std::filesystem::exists(dir.file("other.pub")));
  // Counted after the refused call as well: only me and me.pub may be in the folder, so a leftover
  // of either call would make it 3.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.file("")),
                          std::filesystem::directory_iterator()),
            2);
}

TEST(key_files, a_secret_file_others_can_reach_or_that_is_no_key_is_refused) {
  key_dir dir;
  navo::write_key_files(dir.file("good"), dir.file("good.pub"));
  // The two mode cases use a real key, so that only the mode can be the reason for their refusal.
  const std::string key_text = read_text(dir.file("good"));
  ::mkfifo(dir.file("fifo").c_str(), 0600);
  struct case_t {
    std::string path;
    std::string message;
  };
  // The files two and short get the default mode 0600 and so pass the mode check, which lets the
  // reader come to their content.
  const case_t cases[] = {
      {dir.write("group", key_text, 0640),
       "navo: the secret key file '" + dir.file("group") +
           "' has mode 0640, so others may read it; allow only its owner (chmod 600)"},
      {dir.write("world", key_text, 0604),
       "navo: the secret key file '" + dir.file("world") +
           "' has mode 0604, so others may read it; allow only its owner (chmod 600)"},
      {dir.write("two", key_text + key_text),
       "navo: the secret key file '" + dir.file("two") +
           "' does not hold one key (40 characters of Z85 text, as navo keygen writes)"},
      {dir.write("short", "abc\n"),
       "navo: the secret key file '" + dir.file("short") +
           "' does not hold one key (40 characters of Z85 text, as navo keygen writes)"},
      // A FIFO would block a reader, a directory read as empty.
      {dir.file("fifo"),
       "navo: the secret key file '" + dir.file("fifo") + "' is not a regular file"},
      {dir.file(""), "navo: the secret key file '" + dir.file("") + "' is not a regular file"},
      {dir.file("missing"), "navo: cannot read the secret key file '" + dir.file("missing") +
                                "': No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(config_error_of([&] { navo::detail::read_key_pair(c.path); }), c.message);
  }
}

TEST(key_files, allow_list_takes_one_key_a_line_with_comments_and_names_a_bad_line) {
  key_dir dir;
  const std::string a = navo::write_key_files(dir.file("a"), dir.file("a.pub"));
  const std::string b = navo::write_key_files(dir.file("b"), dir.file("b.pub"));
  // Four forms in one file: a comment line, an empty line, a key with a comment behind it and a
  // key with spaces before it. Mode 0644 is accepted here, unlike for a secret key file.
  const std::string list =
      dir.write("allow", "# the lab's consumers\n\n" + a + "   # recorder\n  " + b + "\n", 0644);
  EXPECT_EQ(navo::detail::read_allow_list(list), (std::vector<std::string>{a, b}));
  const std::string bad = dir.write("bad", a + "\nnot-a-key\n", 0644);
  EXPECT_EQ(config_error_of([&] { navo::detail::read_allow_list(bad); }),
            "navo: " + bad + ":2: expected a public key (40 characters of Z85 text)");
}

// ---------------------------------------------------------------------------------------------
// Settings

std::string settings_error(const std::map<std::string, std::string>& env) {
  // The lookup answers from the map in place of the process's environment, and nullopt stands for
  // a variable that is not set. The map is caught by reference, so it has to outlive the call to
  // load.
  return config_error_of([&] {
    navo::detail::settings::load([&env](const std::string& name) -> std::optional<std::string> {
      const auto found = env.find(name);
      return found != env.end() ? std::optional<std::string>(found->second) : std::nullopt;
    });
  });
}

TEST(private_settings, are_read_and_checked_like_the_others) {
  const auto config = navo::detail::settings::load([](const std::string& name) {
    const std::map<std::string, std::string> env{
        {"NAVO_PRIVATE", "1"}, {"NAVO_KEY_FILE", "/k"}, {"NAVO_ALLOW_LIST", "/a"}};
    const auto found = env.find(name);
    return found != env.end() ? std::optional<std::string>(found->second) : std::nullopt;
  });
  EXPECT_TRUE(config.private_streams);
  EXPECT_EQ(config.key_file, "/k");
  EXPECT_EQ(config.allow_list, "/a");
  EXPECT_EQ(settings_error({{"NAVO_PRIVATE", "yes"}}),
            "NAVO_PRIVATE='yes' is invalid: expected 0 or 1");
  // Only the allow-list is absent here, yet the setting is refused and the message names both
  // paths.
  EXPECT_EQ(settings_error({{"NAVO_PRIVATE", "1"}, {"NAVO_KEY_FILE", "/k"}}),
            "NAVO_PRIVATE=1 needs a key file and an allow-list: set NAVO_KEY_FILE and "
            "NAVO_ALLOW_LIST (or key_file and allow_list in the settings file)");
}

// ---------------------------------------------------------------------------------------------
// Private streams in one process

// Keys for an outlet and two consumers, of which only `listed` is on the allow-list.
class private_stream : public ::testing::Test {
 protected:
  // Three key pairs are made, but the allow-list gets the text of one. That pair has to exist
  // before the list, which is written from the public key that write_key_files returns.
  void SetUp() override {
    navo::write_key_files(dir_.file("outlet"), dir_.file("outlet.pub"));
    const std::string listed = navo::write_key_files(dir_.file("listed"), dir_.file("listed.pub"));
    navo::write_key_files(dir_.file("stranger"), dir_.file("stranger.pub"));
    outlet_security_.private_stream = true;
    outlet_security_.key_file = dir_.file("outlet");
    outlet_security_.allow_list_file = dir_.write("allow", listed + "\n", 0644);
    name_ = unique_name("private");
  }

  // An empty name leaves the path empty, which makes a consumer without a key pair.
  navo::security consumer(const std::string& key) const {
    navo::security how;
    how.key_file = key.empty() ? std::string() : dir_.file(key);
    return how;
  }

  // The subject code serves as a marker: it must stay out of discovery and still reach a listed
  // consumer.
  navo::stream_info declared() const {
    navo::stream_info info(name_, "Secret", 2, 100.0, navo::channel_format_t::float32, "src");
    info.desc().append_child("subject").append_child_value("code", "P-017");
    return info;
  }

  // Waits up to 10 seconds for the outlet to be found. It throws instead of using an ASSERT, which
  // works only in a function that returns void.
  navo::stream_info find_one() const {
    const auto found = navo::find_streams("name", name_, 1, 10.0);
    if (found.size() != 1) throw std::runtime_error("stream " + name_ + " not found");
    return found.front();
  }

  key_dir dir_;
  // Holds paths, not keys, so a change to a file after SetUp still counts when an outlet opens.
  navo::security outlet_security_;
  std::string name_;
};

TEST_F(private_stream, discovery_marks_it_private_and_carries_nothing_of_its_description) {
  navo::stream_outlet outlet(declared(), outlet_security_);
  const navo::stream_info found = find_one();
  EXPECT_TRUE(found.is_private());
  EXPECT_FALSE(found.desc().first_child());
  EXPECT_EQ(found.as_xml().find("P-017"), std::string::npos);
  // The outlet's own info carries the mark too, although declared() did not set it.
  EXPECT_TRUE(outlet.info().is_private());
}

TEST_F(private_stream, a_listed_consumer_receives_the_history_every_sample_and_the_description) {
  navo::stream_outlet outlet(declared(), outlet_security_);
  // Pushed before the consumer came: it gets them from the history, over the same channel.
  for (int k = 0; k < 50; ++k) outlet.push_sample(std::vector<float>{float(k), -float(k)});
  navo::stream_inlet inlet(find_one(), consumer("listed"), 360, true, navo::history::all());
  inlet.open_stream(10.0);
  EXPECT_EQ(inlet.info(10.0).desc().child("subject").child_value("code"), "P-017");
  for (int k = 50; k < 200; ++k) outlet.push_sample(std::vector<float>{float(k), -float(k)});
  std::vector<float> sample;
  for (int k = 0; k < 200; ++k) {
    // A result of 0.0 means that no sample came in time. ASSERT ends the test there, as going on
    // could wait 10 seconds for each of the 200.
    ASSERT_NE(inlet.pull_sample(sample, 10.0), 0.0);
    ASSERT_EQ(sample, (std::vector<float>{float(k), -float(k)}));
  }
  EXPECT_EQ(inlet.lost_samples(), 0u);
}

TEST_F(private_stream, a_consumer_without_a_listed_key_is_refused_with_the_reason) {
  navo::stream_outlet outlet(declared(), outlet_security_);
  const navo::stream_info found = find_one();
  struct case_t {
    std::string key;
    std::string reason;
  };
  const case_t cases[] = {
      {"stranger",
       "the outlet refused this consumer: its public key is not on the stream's allow-list"},
      {"", "the stream is private and this consumer has no key pair (set NAVO_KEY_FILE)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // recover on: a refusal is final all the same, not a silence to wait out; asking for the
    // history changes nothing.
    navo::stream_inlet inlet(found, consumer(c.key), 360, true, navo::history::all());
    // A try block instead of EXPECT_THROW, because the text of the error is compared: a prefix
    // naming the call, then the row's reason.
    try {
      inlet.open_stream(10.0);
      ADD_FAILURE() << "opened";
    } catch (const navo::lost_error& e) {
      EXPECT_EQ(std::string(e.what()), "navo: stream_inlet::open_stream: " + c.reason);
    }
    // Pushed while the refused inlet still exists, so the checks below show that it gets neither
    // the sample nor the description.
    outlet.push_sample(std::vector<float>{1.0f, 2.0f});
    std::vector<float> sample;
    EXPECT_THROW(inlet.pull_sample(sample, 1.0), navo::lost_error);
    EXPECT_THROW(inlet.info(1.0), navo::lost_error);
    EXPECT_EQ(inlet.samples_available(), 0u);
  }
  // Both inlets went out of scope with their turns of the loop; the outlet must not count a
  // consumer for either.
  EXPECT_FALSE(outlet.wait_for_consumers(0.5));
}

TEST_F(private_stream, an_outlet_without_usable_keys_does_not_open) {
  // A copy, so the fixture's settings keep their list for the second check. Its key file still has
  // mode 0600, so the missing list is the only reason to refuse.
  navo::security no_list = outlet_security_;
  no_list.allow_list_file.clear();
  EXPECT_EQ(config_error_of([&] { navo::stream_outlet outlet(declared(), no_list); }),
            "navo: a private stream needs an allow-list file (NAVO_ALLOW_LIST)");
  ::chmod(outlet_security_.key_file.c_str(), 0644);
  EXPECT_EQ(config_error_of([&] { navo::stream_outlet outlet(declared(), outlet_security_); }),
            "navo: the secret key file '" + outlet_security_.key_file +
                "' has mode 0644, so others may read it; allow only its owner (chmod 600)");
}

TEST_F(private_stream, open_streams_are_unchanged_and_a_keyed_consumer_still_reads_them) {
  navo::stream_outlet outlet(declared());
  const navo::stream_info found = find_one();
  EXPECT_FALSE(found.is_private());
  // The stranger's key is on no list, and that does not matter here: the outlet was opened without
  // security settings.
  navo::stream_inlet inlet(found, consumer("stranger"));
  inlet.open_stream(10.0);
  outlet.push_sample(std::vector<float>{3.0f, 4.0f});
  std::vector<float> sample;
  ASSERT_NE(inlet.pull_sample(sample, 10.0), 0.0);
  EXPECT_EQ(sample, (std::vector<float>{3.0f, 4.0f}));
}

}  // namespace
