// The order of an object's members as every writer puts them: ascending byte order of the keys, the last of
// equal keys kept.
#pragma once

#include "JSON/JSONEscaping.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string_view>
#include <utility>

namespace tallisk {

/// The first eight bytes of `text` (zeros past its end) as a number that orders as the bytes do.
inline std::uint64_t keyPrefix(std::string_view text) noexcept {
    std::uint64_t word;
    if (text.size() >= 8) {
        std::memcpy(&word, text.data(), sizeof word);
    } else {
        word = shortBytesAsWord(text.data(), text.size());
    }
    return inTextOrder(word);
}

/// Whether `left` comes before `right` in byte order, as `left < right` decides. The keys of an object
/// mostly differ in their first byte, and most of the others within their first eight, which are compared
/// here as two numbers; neither needs a call to the library.
inline bool keyPrecedes(std::string_view left, std::string_view right) noexcept {
    if (!left.empty() && !right.empty() && left.front() != right.front()) {
        return static_cast<unsigned char>(left.front()) < static_cast<unsigned char>(right.front());
    }
    const std::uint64_t leftPrefix = keyPrefix(left);
    const std::uint64_t rightPrefix = keyPrefix(right);
    if (leftPrefix != rightPrefix) {
        return leftPrefix < rightPrefix;
    }
    // The same first bytes: a key of at most eight bytes is one of them, shorter ones (a prefix, or the
    // same bytes with zeros after them) coming first.
    if (left.size() <= 8 || right.size() <= 8) {
        return left.size() < right.size();
    }
    return left.substr(8) < right.substr(8);
}

/// Puts object members in ascending byte order of their keys, keeping members with equal keys in their
/// order, then drops all but the last member of each key (the later duplicate wins). `keyOf` gives a
/// member's key as a std::string_view. Returns the end of the members kept.
template <class Iterator, class KeyOf>
Iterator sortMembersKeepingLast(Iterator begin, Iterator end, KeyOf keyOf) {
    const auto before = [&keyOf](const auto& left, const auto& right) {
        return keyPrecedes(std::string_view(keyOf(left)), std::string_view(keyOf(right)));
    };
    // Many writers sort their keys already; then there is nothing to do.
    const auto notAscending = [&before](const auto& left, const auto& right) { return !before(left, right); };
    if (std::adjacent_find(begin, end, notAscending) == end) {
        return end;
    }
    constexpr std::ptrdiff_t kSmall = 32;
    if (std::distance(begin, end) <= kSmall) {
        // Insertion sort: stable, needs no buffer, and the fastest for a few members.
        for (auto it = std::next(begin); it != end; ++it) {
            auto current = std::move(*it);
            auto hole = it;
            for (; hole != begin && before(current, *std::prev(hole)); --hole) {
                *hole = std::move(*std::prev(hole));
            }
            *hole = std::move(current);
        }
    } else {
        std::stable_sort(begin, end, before);
    }
    auto kept = begin;
    for (auto it = begin; it != end; ++it) {
        const auto next = std::next(it);
        if (next != end && std::string_view(keyOf(*next)) == std::string_view(keyOf(*it))) {
            continue;
        }
        if (kept != it) {
            *kept = std::move(*it);
        }
        ++kept;
    }
    return kept;
}

} // namespace tallisk
