/*
 * Turns the answers to a discovery query into a list of distinct streams. Both public searches go
 * through one resolver, whose callback sees an advert at a time and returns true just for those it
 * kept.
 */
#include <set>
#include <stdexcept>

#include "discovery/discovery.hpp"
#include "find_streams_impl.hpp"
#include "navo/discovery.hpp"
#include "stream_info_impl.hpp"

namespace navo {

namespace detail {

std::vector<stream_info> find_matching(const std::string& property, const std::string& value,
                                       std::int32_t minimum, double timeout,
                                       const std::function<bool(const stream_info&)>& accept) {
  std::vector<stream_info> found;
  std::set<std::string> seen;
  query(settings::current(), property, value, minimum, timeout,
        [&](const std::string& advert, const std::string& address) {
          auto impl = std::make_unique<stream_info_impl>();
          if (!parse_info(advert.data(), advert.size(), *impl).ok) return false;
          // An inlet takes a zero port as an endpoint still to be searched for, so such an advert
          // is no usable result.
          if (impl->data_port == 0 || impl->service_port == 0) return false;
          // Set before the move below gives impl away; connect_endpoint() builds the tcp endpoint
          // from it.
          impl->address = address;
          stream_info info = detail_access::make(std::move(impl));
          // The answer is checked here too: a responder's filter is a courtesy, not a promise.
          if (!property.empty() && !info.matches(property, value)) return false;
          if (accept && !accept(info)) return false;
          // Comes after the other checks, so a rejected advert does not use up its uid. Of two
          // acceptable answers with one uid, the first stays.
          if (!seen.insert(info.uid()).second) return false;
          found.push_back(std::move(info));
          return true;
        });
  return found;
}

}  // namespace detail

std::vector<stream_info> find_streams(double wait_time) {
  return detail::find_matching(std::string(), std::string(), 0, wait_time, nullptr);
}

std::vector<stream_info> find_streams(const std::string& property, const std::string& value,
                                      std::int32_t minimum, double timeout) {
  static const char* const properties[] = {"name", "type", "source_id", "hostname", "uid"};
  bool known = false;
  for (const char* p : properties) known = known || property == p;
  // An empty property throws here too, though find_matching() would take it as no filter.
  if (!known) {
    throw std::invalid_argument("navo: find_streams: cannot search by \"" + property +
                                "\"; use name, type, source_id, hostname or uid");
  }
  return detail::find_matching(property, value, minimum, timeout, nullptr);
}

}  // namespace navo
