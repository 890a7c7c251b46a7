// The public outlet: checks its arguments and hands each call to the outlet it owns
// (outlet/outlet_impl.hpp).
#include "navo/outlet.hpp"

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include "navo/error.hpp"
#include "outlet/outlet_impl.hpp"
#include "sample_history.hpp"
#include "steady_time.hpp"

namespace navo {

namespace {

// Returns the wait a timeout in seconds asks for (read through wait_limit()): nothing for one
// that never ends.
std::optional<detail::steady_clock::duration> wait_of(double timeout) {
  const double seconds = wait_limit(timeout);
  if (seconds >= forever) return std::nullopt;
  return detail::steady_duration(seconds);
}

}  // namespace

stream_outlet::stream_outlet(const stream_info& info, std::int32_t chunk_size,
                             std::int32_t max_buffered, const history_limit& keep)
    : stream_outlet(info, security::from_settings(), chunk_size, max_buffered, keep) {}

stream_outlet::stream_outlet(const stream_info& info, const security& how, std::int32_t chunk_size,
                             std::int32_t max_buffered, const history_limit& keep) {
  if (chunk_size < 0) {
    throw std::invalid_argument("navo: stream_outlet: chunk_size must not be negative, got " +
                                std::to_string(chunk_size));
  }
  if (max_buffered < 1) {
    throw std::invalid_argument("navo: stream_outlet: max_buffered must be at least 1, got " +
                                std::to_string(max_buffered));
  }
  const detail::history_bounds bounds = detail::history_bounds::of(keep);
  // A chunk size of 0 asks for the default: one sample per message.
  const std::size_t chunk = chunk_size == 0 ? 1 : static_cast<std::size_t>(chunk_size);
  impl_ = std::make_unique<detail::outlet_impl>(info, how, chunk, max_buffered, bounds);
}

stream_outlet::stream_outlet(stream_outlet&&) noexcept = default;
stream_outlet& stream_outlet::operator=(stream_outlet&&) noexcept = default;

stream_outlet::~stream_outlet() {
  // In a child forked after the outlet was made, its threads and sockets are the parent's:
  // they are left alone, never joined or closed from here.
  if (impl_ && impl_->context().inherited()) (void)impl_.release();
}

detail::outlet_impl& stream_outlet::impl() const {
  if (!impl_)
    throw navo::error("navo: stream_outlet: this outlet was moved from; it holds no stream");
  return *impl_;
}

void stream_outlet::push(detail::value_kind kind, const void* data, std::size_t value_count,
                         std::size_t sample_count, const double* timestamps, bool per_sample_stamps,
                         bool pushthrough) {
  detail::outlet_impl& outlet = impl();
  outlet.context().check_not_inherited("this outlet");
  outlet.sender().push(kind, data, value_count, sample_count, timestamps, per_sample_stamps,
                       pushthrough);
}

bool stream_outlet::have_consumers() const {
  return impl().consumers().have_consumers();
}

bool stream_outlet::wait_for_consumers(double timeout, std::int32_t count) const {
  detail::outlet_impl& outlet = impl();
  outlet.context().check_not_inherited("this outlet");
  return outlet.consumers().wait(wait_of(timeout), static_cast<std::size_t>(count < 1 ? 1 : count));
}

const stream_info& stream_outlet::info() const {
  return impl().info();
}
std::int32_t stream_outlet::channel_count() const {
  return impl().info().channel_count();
}

}  // namespace navo
