#!/usr/bin/env bash
# Checks the built manual page: groff renders it without a warning, and it documents every command word,
# option and option value of the program's usage text.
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
words=$(groff -man -Tascii -P-cbou "$page" 2>/dev/null | tr -s ' \t[]|' '\n\n\n\n\n' | sort -u)
if [[ -z $words ]]; then
    printf 'FAIL %s renders to nothing\n' "$page"
    exit 1
fi

usage=$("$executable" help | sed -n 's/^  tallisk //p')
if [[ -z $usage ]]; then
    printf 'FAIL %s help prints no usage lines\n' "$executable"
    exit 1
fi
for word in $(printf '%s\n' "$usage" | tr ' []|' '\n\n\n\n' | grep -E '^-{0,2}[a-z][a-z-]*$' | sort -u); do
    if ! grep -qxF -- "$word" <<<"$words"; then
        printf 'FAIL the manual page never mentions "%s" from the usage text\n' "$word"
        failed=1
    fi
done

((failed == 0)) && echo "manual page: 1 passed, 0 failed" || echo "manual page: 0 passed, 1 failed"
exit "$failed"
