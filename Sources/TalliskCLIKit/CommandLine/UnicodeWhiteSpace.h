// The one test of Unicode white space, for text that is trimmed before it is used.
#pragma once

#include <utf8proc.h>

namespace tallisk {

/// Whether `codePoint` is white space or a line break as the platform's text APIs define them: the separators
/// (Zs, Zl, Zp), the controls from tab to carriage return, and NEXT LINE.
inline bool isUnicodeWhiteSpace(utf8proc_int32_t codePoint) {
    if ((codePoint >= 0x09 && codePoint <= 0x0D) || codePoint == 0x85) {
        return true;
    }
    const utf8proc_category_t category = utf8proc_category(codePoint);
    return category == UTF8PROC_CATEGORY_ZS || category == UTF8PROC_CATEGORY_ZL || category == UTF8PROC_CATEGORY_ZP;
}

} // namespace tallisk
