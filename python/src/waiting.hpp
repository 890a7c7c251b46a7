#pragma once

// How the module waits: with the GIL released, in slices short enough that Ctrl-C (or any
// signal handler that raises) ends the wait within a tenth of a second.

#include <pybind11/pybind11.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "navo/navo.hpp"

namespace navo_python {

// How long one slice of a wait lasts: the longest a Ctrl-C can go unnoticed.
constexpr double wait_slice = 0.05;

// Runs f() with the GIL released and returns what it returns. A thread must not take the GIL
// back once the interpreter is finalizing: Python would end the thread inside
// PyEval_RestoreThread, and ending it from a destructor (pybind11's gil_scoped_release) aborts
// the process ("terminate called without an active exception"). So the GIL is taken back in
// plain code, and a thread whose wait ends while the interpreter is going away stays parked
// without it until the process exits.
template <class F>
decltype(auto) without_gil(F&& f) {
  PyThreadState* const saved = PyEval_SaveThread();
  const auto take_back = [saved] {
#if PY_VERSION_HEX >= 0x030D0000
    const bool finalizing = Py_IsFinalizing() != 0;
#else
    const bool finalizing = _Py_IsFinalizing() != 0;
#endif
    while (finalizing) std::this_thread::sleep_for(std::chrono::hours(1));
    PyEval_RestoreThread(saved);
  };
  try {
    if constexpr (std::is_void_v<decltype(f())>) {
      f();
      take_back();
    } else {
      decltype(auto) result = f();
      take_back();
      return result;
    }
  } catch (...) {
    take_back();
    throw;
  }
}

// Runs pending signal handlers; throws their exception (KeyboardInterrupt for Ctrl-C).
inline void check_signals() {
  if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
}

// Runs attempt(slice) with the GIL released until it yields a value or the timeout passes;
// returns nothing then. Between slices, signal handlers run.
template <class R, class Attempt>
std::optional<R> wait_in_slices(double timeout, Attempt attempt) {
  timeout = navo::wait_limit(timeout);
  const bool endless = timeout >= navo::forever;
  const double deadline = navo::local_clock() + timeout;
  while (true) {
    const double remaining = endless ? wait_slice : deadline - navo::local_clock();
    std::optional<R> result =
        without_gil([&] { return attempt(std::clamp(remaining, 0.0, wait_slice)); });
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
