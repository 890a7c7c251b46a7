#pragma once

// How the module waits: with the GIL released, in slices short enough that Ctrl-C (or any
// signal handler that raises) ends the wait within a tenth of a second.

#include <pybind11/pybind11.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "navo/navo.hpp"

namespace navo_python {

// How long one slice of a wait lasts: the longest a Ctrl-C can go unnoticed.
constexpr double wait_slice = 0.05;

// Runs pending signal handlers; throws their exception (KeyboardInterrupt for Ctrl-C).
inline void check_signals() {
  if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
}

// Runs attempt(slice) with the GIL released until it yields a value or the timeout passes;
// returns nothing then. Between slices, signal handlers run.
template <class R, class Attempt>
std::optional<R> wait_in_slices(double timeout, Attempt attempt) {
  const bool endless = timeout >= navo::forever;
  const double deadline = navo::local_clock() + std::max(timeout, 0.0);
  while (true) {
    const double remaining = endless ? wait_slice : deadline - navo::local_clock();
    std::optional<R> result;
    {
      pybind11::gil_scoped_release release;
      result = attempt(std::clamp(remaining, 0.0, wait_slice));
    }
    if (result) return result;
    check_signals();
    if (!endless && navo::local_clock() >= deadline) return std::nullopt;
  }
}

// A call that throws timeout_error when its slice runs out: waited for in slices, and the last
// slice's timeout_error is thrown when the whole timeout passes.
template <class R, class Call>
R wait_or_throw(double timeout, Call call) {
  std::string message;
  auto result = wait_in_slices<R>(timeout, [&](double slice) -> std::optional<R> {
    try {
      return call(slice);
    } catch (const navo::timeout_error& e) {
      message = e.what();
      return std::nullopt;
    }
  });
  if (!result) throw navo::timeout_error(message);
  return std::move(*result);
}

}  // namespace navo_python
