// The two ways numbers are written, for the writer and for the test that holds them to each other.
#pragma once

#include "TalliskCLIKit/JSON/JSONWriter.h"

// Apple's library has the floating-point std::to_chars from macOS 13.3 on, later than the oldest macOS the
// program runs on: a function that calls it is marked with the first macro, and called only where the
// second, the check made at run time, holds. The other libraries have it.
#if defined(__APPLE__)
#include <os/availability.h>
#define TALLISK_WITH_FLOATING_POINT_TO_CHARS API_AVAILABLE(macos(13.3))
#define TALLISK_HAS_FLOATING_POINT_TO_CHARS __builtin_available(macOS 13.3, *)
#else
#define TALLISK_WITH_FLOATING_POINT_TO_CHARS
#define TALLISK_HAS_FLOATING_POINT_TO_CHARS true
#endif

namespace tallisk {

/// Writes a finite `value` as writeJSONNumber does, through std::to_chars; `whole` says it is a whole number
/// below 1e21, written in full.
char* writeJSONNumberByToChars(char* out, double value, bool whole) TALLISK_WITH_FLOATING_POINT_TO_CHARS;

/// The same text through {fmt}, for the systems whose library lacks the floating-point std::to_chars.
char* writeJSONNumberByFmt(char* out, double value, bool whole);

} // namespace tallisk
