// Text from outside the program made safe to send: valid UTF-8 everywhere, and on a printed line, nothing a
// terminal would obey.
#pragma once

#include <string>
#include <string_view>

namespace tallisk {

/// `bytes` as valid UTF-8: each maximal ill-formed subsequence (the longest start of a sequence that could
/// still have been valid, or else one byte) becomes one U+FFFD; valid text comes back unchanged.
std::string repairedUTF8(std::string_view bytes);

/// Valid UTF-8 `text` with its control characters shown instead of obeyed: C0 controls other than tab and line
/// feed, DEL and the C1 controls become "\u" and four upper-case hexadecimal digits (ESC is "\u001B"), so that
/// the text cannot move the cursor, return over what was written, set a title or change colours. Tabs and line
/// feeds are text, and are kept with everything else.
std::string visibleControlCharacters(std::string_view text);

} // namespace tallisk
