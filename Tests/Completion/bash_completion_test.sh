#!/usr/bin/env bash
# Drives tallisk's bash completion function with partial command lines and checks what it offers.
# Usage: bash_completion_test.sh COMPLETION_FILE [TALLISK_EXECUTABLE]
# With the executable, the offered command words are also checked against its usage text.
set -uo pipefail

completion_file=$1
executable=${2:-}

# shellcheck source=/dev/null
source "$completion_file" || exit 1

fixture=$(mktemp -d "${TMPDIR:-/tmp}/tallisk-completion.XXXXXX") || exit 1
trap 'rm -rf "$fixture"' EXIT
mkdir "$fixture/my dir"
touch "$fixture/args.json" "$fixture/answers.json" "$fixture/notes.txt" "$fixture/my dir/x.json"
cd "$fixture" || exit 1

# Splits a command line into words as readline does for COMP_WORDS: at unquoted blanks, keeping quotes and
# backslashes in the words. A line that ends in a blank gets an empty last word, the one being completed.
split_line() {
    local line=$1 word='' quote='' character
    words=()
    while [[ -n $line ]]; do
        character=${line:0:1}
        line=${line:1}
        if [[ -n $quote ]]; then
            [[ $character == "$quote" ]] && quote=''
            word+=$character
        elif [[ $character == \\ ]]; then
            word+=$character${line:0:1}
            line=${line:1}
        elif [[ $character == \' || $character == \" ]]; then
            quote=$character
            word+=$character
        elif [[ $character == ' ' ]]; then
            words+=("$word")
            word=''
        else
            word+=$character
        fi
    done
    words+=("$word")
}

# Completes `line` and prints the offers, sorted, one per line.
complete_line() {
    local words
    split_line "$1"
    COMP_WORDS=("${words[@]}")
    COMP_CWORD=$((${#words[@]} - 1))
    COMP_LINE=$1
    COMP_POINT=${#1}
    COMPREPLY=()
    _tallisk tallisk "${words[COMP_CWORD]}" "${words[COMP_CWORD - 1]}"
    ((${#COMPREPLY[@]} == 0)) || printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort
}

passed=0
failed=0

check() {
    local name=$1 line=$2 expected=$3 actual
    actual=$(complete_line "$line")
    expected=$(printf '%s' "$expected" | tr ',' '\n' | LC_ALL=C sort)
    if [[ $actual == "$expected" ]]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        printf 'FAIL %s\n  line:     [%s]\n  expected: [%s]\n  actual:   [%s]\n' "$name" "$line" \
            "${expected//$'\n'/,}" "${actual//$'\n'/,}"
    fi
}

# name | partial command line | expected offers, comma-separated (empty: nothing is offered)
cases=(
    "every command word|tallisk |help,setup,install-shortcut,tools,capabilities,guide,call,mcp,auth,version"
    "command words by prefix|tallisk c|call,capabilities"
    "no dashed command words offered|tallisk -|"
    "auth subcommands|tallisk auth |configure,status,clear"
    "auth subcommand by prefix|tallisk auth c|configure,clear"
    "nothing after the auth subcommand|tallisk auth status |"
    "install-shortcut flag|tallisk install-shortcut |--download"
    "install-shortcut flag not twice|tallisk install-shortcut --download |"
    "guide option|tallisk guide |--activity"
    "activity values|tallisk guide --activity |running,cycling"
    "activity value by prefix|tallisk guide --activity c|cycling"
    "guide option not twice|tallisk guide --activity running |"
    "call tool name is not guessed|tallisk call |"
    "call options after the tool|tallisk call get_guide |--arguments,--arguments-file"
    "call option by prefix|tallisk call get_guide --arguments-|--arguments-file"
    "inline arguments value is free text|tallisk call t --arguments |"
    "inline value that looks like an option|tallisk call t --arguments --arguments-file |"
    "argument sources exclude each other|tallisk call t --arguments {} |"
    "argument sources exclude each other, file first|tallisk call t --arguments-file args.json -|"
    "arguments file offers files|tallisk call t --arguments-file |answers.json,args.json,my dir,notes.txt"
    "arguments file by prefix|tallisk call t --arguments-file a|answers.json,args.json"
    "arguments file with an escaped space|tallisk call t --arguments-file my\\ d|my dir"
    "arguments file inside a quoted directory|tallisk call t --arguments-file 'my dir/|my dir/x.json"
    "arguments file inside a double-quoted directory|tallisk call t --arguments-file \"my dir/x|my dir/x.json"
    "commands without options|tallisk setup |"
    "tools takes nothing|tallisk tools -|"
    "mcp takes nothing|tallisk mcp -|"
    "help takes nothing|tallisk help |"
    "unknown command|tallisk bogus --|"
)

for row in "${cases[@]}"; do
    IFS='|' read -r name line expected <<<"$row"
    check "$name" "$line" "$expected"
done

# The command words offered must be exactly those of the program's usage lines ("  tallisk WORD ...").
if [[ -n $executable ]]; then
    usage_words=$("$executable" help | sed -n 's/^  tallisk \([a-z-]*\).*/\1/p' | paste -sd, -)
    if [[ -z $usage_words ]]; then
        failed=$((failed + 1))
        printf 'FAIL usage text lists command words\n'
    else
        check "command words match the usage text" "tallisk " "$usage_words"
    fi
fi

printf '%d passed, %d failed\n' "$passed" "$failed"
((failed == 0))
