/*
 * Searches for streams by property, by type and without a filter, using real outlets created in
 * the same process. In each test unique_name keeps streams from other runs out of the results, and
 * an outlet can be found only while its object lives, so the searches run inside its scope. Uids
 * are what tie a search result back to the outlet that published it, because names, types and
 * source ids may be shared.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "navo/navo.hpp"
#include "support.hpp"

namespace {

using navo_test::unique_name;

TEST(find_streams, finds_by_each_property) {
  const std::string name = unique_name("prop");
  const std::string type = unique_name("type");
  const std::string source = unique_name("src");
  navo::stream_outlet outlet(
      navo::stream_info(name, type, 3, 30.0, navo::channel_format_t::double64, source));
  const navo::stream_info& published = outlet.info();

  const std::pair<const char*, std::string> queries[] = {
      {"name", name}, {"type", type}, {"source_id", source}, {"uid", published.uid()}};
  for (const auto& [property, value] : queries) {
    SCOPED_TRACE(property);
    // Each value is unique to this test, so one match is both the least and the most that is
    // right.
    const std::vector<navo::stream_info> found = navo::find_streams(property, value, 1, 10.0);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].uid(), published.uid());
    EXPECT_EQ(found[0].name(), name);
    EXPECT_EQ(found[0].type(), type);
    EXPECT_EQ(found[0].channel_count(), 3);
    EXPECT_EQ(found[0].nominal_srate(), 30.0);
    EXPECT_EQ(found[0].channel_format(), navo::channel_format_t::double64);
    EXPECT_EQ(found[0].source_id(), source);
    EXPECT_EQ(found[0].hostname(), published.hostname());
  }
  // The host has other streams too, so by host name ours is one of many.
  const std::vector<navo::stream_info> by_host =
      navo::find_streams("hostname", published.hostname(), 0, 1.0);
  EXPECT_TRUE(std::any_of(by_host.begin(), by_host.end(),
                          [&](const navo::stream_info& s) { return s.uid() == published.uid(); }));
  EXPECT_TRUE(navo::find_streams("name", unique_name("absent"), 1, 0.3).empty());
}

TEST(find_streams, unknown_property_is_refused) {
  // A stream does have a channel count, but it is not a searchable property. The caller gets an
  // exception, not an empty list that would look like a stream that is absent.
  EXPECT_THROW(navo::find_streams("channel_count", "1", 1, 0.1), std::invalid_argument);
}

TEST(find_streams, sees_many_outlets_on_one_host_at_once) {
  const std::string type = unique_name("many");
  std::vector<std::unique_ptr<navo::stream_outlet>> outlets;
  std::set<std::string> uids;
  for (int i = 0; i < 70; ++i) {
    // The names differ and the type is shared, so a single search by type must return all 70.
    outlets.push_back(std::make_unique<navo::stream_outlet>(
        navo::stream_info(type + "-" + std::to_string(i), type, 1, 10.0)));
    uids.insert(outlets.back()->info().uid());
  }
  const std::vector<navo::stream_info> by_type = navo::find_streams("type", type, 70, 10.0);
  std::set<std::string> found;
  for (const auto& s : by_type) found.insert(s.uid());
  EXPECT_EQ(found, uids);

  const std::vector<navo::stream_info> all = navo::find_streams(1.0);
  std::size_t ours = 0;
  // uids.count gives 1 for our streams and 0 for foreign ones, so other streams on the network do
  // not disturb the sum.
  for (const auto& s : all) ours += uids.count(s.uid());
  EXPECT_EQ(ours, uids.size());
}

TEST(find_streams, a_destroyed_outlet_is_no_longer_found) {
  const std::string name = unique_name("vanish");
  {
    navo::stream_outlet outlet(navo::stream_info(name, "Test"));
    // Shows that the outlet could be found while it lived. Without this, the empty result below
    // would prove nothing.
    ASSERT_EQ(navo::find_streams("name", name, 1, 10.0).size(), 1u);
  }
  EXPECT_TRUE(navo::find_streams("name", name, 1, 0.5).empty());
}

}  // namespace
