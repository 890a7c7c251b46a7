#pragma once

#include <navo/stream_info.hpp>

namespace orvessa {

// Fills the description document of the skeleton stream's declaration: the camera and its
// fields of view, the twenty joints as markers, one channel element per sample channel in
// sample order, and the acquisition hardware.
void describe_skeleton_stream(navo::stream_info& info);

}  // namespace orvessa
