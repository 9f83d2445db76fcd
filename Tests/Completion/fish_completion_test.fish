# Asks fish to complete partial tallisk command lines with tallisk's completion file and checks the offers.
# Usage: fish --no-config fish_completion_test.fish COMPLETION_FILE

source $argv[1]; or exit 1

set -l fixture (mktemp -d (string join '' (set -q TMPDIR; and echo $TMPDIR; or echo /tmp) /tallisk-completion.XXXXXX))
or exit 1
mkdir "$fixture/my dir"
touch $fixture/args.json $fixture/answers.json $fixture/notes.txt "$fixture/my dir/x.json"
cd $fixture

# name | partial command line | expected offers, comma-separated (empty: nothing is offered)
set -l cases \
    "every command word|tallisk |auth,call,capabilities,guide,help,install-shortcut,mcp,setup,tools,version" \
    "command words by prefix|tallisk c|call,capabilities" \
    "auth subcommands|tallisk auth |clear,configure,status" \
    "nothing after the auth subcommand|tallisk auth status |" \
    "install-shortcut flag|tallisk install-shortcut --|--download" \
    "install-shortcut flag not twice|tallisk install-shortcut --download |" \
    "guide option|tallisk guide |--activity" \
    "activity values|tallisk guide --activity |cycling,running" \
    "guide option not twice|tallisk guide --activity running |" \
    "call tool name is not guessed|tallisk call |" \
    "call options after the tool|tallisk call get_guide |--arguments,--arguments-file" \
    "inline arguments value is free text|tallisk call t --arguments |" \
    "inline value that looks like an option|tallisk call t --arguments --arguments-file |" \
    "argument sources exclude each other|tallisk call t --arguments {} --|" \
    "arguments file offers files|tallisk call t --arguments-file |answers.json,args.json,my dir/,notes.txt" \
    "arguments file inside a quoted directory|tallisk call t --arguments-file 'my dir/|my dir/x.json" \
    "commands without options|tallisk setup |" \
    "mcp takes nothing|tallisk mcp --|"

set -l passed 0
set -l failed 0
for row in $cases
    set -l fields (string split '|' -- $row)
    set -l actual (complete -C $fields[2] | string replace -r '\t.*' '' | sort)
    set -l expected (string split -n ',' -- $fields[3] | sort)
    if test "$actual" = "$expected"
        set passed (math $passed + 1)
    else
        set failed (math $failed + 1)
        set -l shown_expected (string join , -- $expected)
        set -l shown_actual (string join , -- $actual)
        printf 'FAIL %s\n  line:     [%s]\n  expected: [%s]\n  actual:   [%s]\n' $fields[1] $fields[2] \
            "$shown_expected" "$shown_actual"
    end
end

cd /
rm -rf $fixture
printf '%d passed, %d failed\n' $passed $failed
test $failed -eq 0
