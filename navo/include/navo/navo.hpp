#pragma once

// The whole public interface of navo.

#include "navo/clock.hpp"
#include "navo/common.hpp"
#include "navo/discovery.hpp"
#include "navo/error.hpp"
#include "navo/history.hpp"
#include "navo/inlet.hpp"
#include "navo/outlet.hpp"
#include "navo/security.hpp"
#include "navo/stream_info.hpp"
#include "navo/xml_element.hpp"
