#pragma once

// navo.Recorder: the recorder library (recorder/recorder.hpp) for Python.

#include <pybind11/pybind11.h>

namespace navo_python {

// Adds Recorder to the module; its failures raise error_type (navo.Error).
void bind_recorder(pybind11::module_& m, PyObject* error_type);

}  // namespace navo_python
