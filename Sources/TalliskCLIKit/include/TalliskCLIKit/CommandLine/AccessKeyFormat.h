// The form of the access keys that the app issues, and the trimming applied to a key the user enters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tallisk {

/// Home of the access-key form; holds no state.
class AccessKeyFormat {
public:
    AccessKeyFormat() = delete;

    /// The prefix of every key the app issues.
    static constexpr std::string_view kPrefix = "tlk_";
    /// The fewest user-perceived characters a key has, the prefix included.
    static constexpr std::size_t kMinimumLength = 21;

    /// `text` without Unicode white space and line breaks at either end.
    static std::string trimmed(std::string_view text);

    /// The number of user-perceived characters (extended grapheme clusters) in UTF-8 `text`.
    static std::size_t characterCount(std::string_view text);

    /// Whether `key` starts with the prefix as whole characters and has at least kMinimumLength characters.
    /// Nothing else is tested.
    static bool isAccepted(std::string_view key);
};

} // namespace tallisk
