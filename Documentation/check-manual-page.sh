#!/usr/bin/env bash
# Checks the built manual page: groff renders it without a warning, it documents every command word, option
# and option value of the program's usage text, and no name a reader copies (a bold or italic word: commands,
# options, paths, the secret-store service) is broken across lines at any terminal width.
# Usage: check-manual-page.sh MANUAL_PAGE TALLISK_EXECUTABLE
set -uo pipefail

page=$1
executable=$2
failed=0

warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
if [[ -n $warnings ]]; then
    printf 'FAIL groff warns about %s:\n%s\n' "$page" "$warnings"
    failed=1
fi

# The page as plain text, one word per line, for whole-word look-ups.
words=$(groff -man -Tascii -P-cbou "$page" 2>/dev/null | tr -s ' \t[]|' '[\n*]' | sort -u)
if [[ -z $words ]]; then
    printf 'FAIL %s renders to nothing\n' "$page"
    exit 1
fi

usage=$("$executable" help | sed -n 's/^  tallisk //p')
if [[ -z $usage ]]; then
    printf 'FAIL %s help prints no usage lines\n' "$executable"
    exit 1
fi
for word in $(printf '%s\n' "$usage" | tr ' []|' '[\n*]' | grep -E '^-{0,2}[a-z][a-z-]*$' | sort -u); do
    if ! grep -qxF -- "$word" <<<"$words"; then
        printf 'FAIL the manual page never mentions "%s" from the usage text\n' "$word"
        failed=1
    fi
done

# Each bold or italic name that holds a break opportunity (a hyphen, a slash, a dot, a space in a path), as it
# reads on the page; phrases of several words (a command line in bold) may wrap at their spaces.
names=$(grep -o '\\f[BI]\(\\%\)\{0,1\}[^\\]*\(\\[&~][^\\]*\)*' "$page" | sed 's/^\\f[BI]\(\\%\)\{0,1\}//' |
    sed -e 's/\\&//g' -e 's/\\~/ /g' | awk '!/ / || /\//' | grep -E '[-/.]' | sort -u)
if [[ -z $names ]]; then
    printf 'FAIL %s has no bold or italic name\n' "$page"
    failed=1
fi
render() {
    groff -man -Tutf8 -P-cbou -rLL="$1"n "$page" 2>/dev/null
}
whole=$(render 1000)
for width in 40 60 80; do
    narrow=$(render "$width")
    while IFS= read -r name; do
        if (($(grep -oF -- "$name" <<<"$narrow" | wc -l) < $(grep -oF -- "$name" <<<"$whole" | wc -l))); then
            printf 'FAIL "%s" breaks across lines at %d columns\n' "$name" "$width"
            failed=1
        fi
    done <<<"$names"
done

((failed == 0)) && echo "manual page: 1 passed, 0 failed" || echo "manual page: 0 passed, 1 failed"
exit "$failed"
