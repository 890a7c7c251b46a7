#pragma once

#include <cstdint>
#include <string>

namespace orvessa {

// Streams skeleton frames of sensor `sensor_index` as the stream "Orvessa" + index until an
// error ends the run; reports the error on standard error, then returns.
void run_sensor_stream(std::int32_t sensor_index);

// Returns the sensor's identifier as the stream's source identifier: the wide string converted
// in the current locale into at most 1024 bytes, "" when there is no string.
// Throws std::length_error when the conversion fails (a character the locale cannot convert).
std::string source_identifier(const wchar_t* identifier);

}  // namespace orvessa
