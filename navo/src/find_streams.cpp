/*
 * Searches for streams by one property: both find_streams() overloads turn their arguments into a
 * property, a value and a timeout and leave the work to find_matching(). That runs a discovery
 * query whose callback makes a stream_info of an advert or drops it. The callback returns true
 * only when the advert added a stream to the result, which keeps the order in which streams were
 * accepted.
 */
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

#include "discovery/discovery.hpp"
#include "find_streams_impl.hpp"
#include "navo/discovery.hpp"
#include "stream_info_impl.hpp"
#include "wait_duration.hpp"

namespace navo {

namespace detail {

std::vector<stream_info> find_matching(stream_property property, const std::string& value,
                                       std::int32_t minimum, std::chrono::nanoseconds timeout,
                                       const std::function<bool(const stream_info&)>& accept) {
  std::vector<stream_info> found;
  std::set<std::string> seen;
  // Every outlet answers each round of the query again: an answer already read, from the
  // same address, is passed over before its declaration is parsed a second time.
  std::set<std::pair<std::string, std::string>> read;
  discovery::query(settings::current(), property, value, minimum, timeout,
                   [&](const std::string& advert, const std::string& address) {
                     // The pair is recorded before the checks below, so an answer that fails one
                     // is not judged again in this call, not even by accept.
                     if (!read.emplace(address, advert).second) return false;
                     auto impl = std::make_unique<stream_info_impl>();
                     if (!parse_info(advert.data(), advert.size(), *impl)) return false;
                     if (impl->data_port == 0 || impl->service_port == 0) return false;
                     // The answer is checked here too: a responder's filter is a courtesy, not
                     // a promise.
                     if (!matches(*impl, property, value)) return false;
                     impl->address = address;
                     stream_info info = detail_access::make(std::move(impl));
                     if (accept && !accept(info)) return false;
                     // Only accepted streams enter seen: one that accept refused at one address
                     // can still be found through another. Once a uid is in, its first address
                     // stays.
                     if (!seen.insert(info.uid()).second) return false;
                     found.push_back(std::move(info));
                     return true;
                   });
  return found;
}

}  // namespace detail

std::vector<stream_info> find_streams(double wait_time) {
  // A minimum of 0 never ends the search early, so this takes the whole wait_time.
  return detail::find_matching(detail::stream_property::any, std::string(), 0,
                               detail::wait_duration(wait_time), nullptr);
}

std::vector<stream_info> find_streams(const std::string& property, const std::string& value,
                                      std::int32_t minimum, double timeout) {
  const std::optional<detail::stream_property> named = detail::property_named(property);
  if (!named) {
    throw std::invalid_argument("navo: find_streams: cannot search by \"" + property +
                                "\"; use name, type, source_id, hostname or uid");
  }
  return detail::find_matching(*named, value, minimum, detail::wait_duration(timeout), nullptr);
}

}  // namespace navo
