// A large, realistic tool result for load tests: a training report of a requested size.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace tallisk::simulator {

/// Writes a compact JSON object of about `sizeBytes` bytes (not less, and at most one session more) to `sink`
/// in pieces of about a megabyte: weeks of workout-like sessions with laps, non-ASCII text, slashes, escapes,
/// negative numbers and fractions. The same size always gives the same text.
void writeTrainingReport(std::size_t sizeBytes, const std::function<void(std::string_view)>& sink);

} // namespace tallisk::simulator
