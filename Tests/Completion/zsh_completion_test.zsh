# Drives tallisk's zsh completion in an interactive zsh on a pseudo-terminal and checks the offers.
# Usage: zsh -f zsh_completion_test.zsh COMPLETIONS_DIRECTORY
#
# The shell under test runs compinit with the completion directory first in fpath; a wrapper around the
# compadd builtin prints each match that completion would add, between two markers, when Tab is pressed.

zmodload zsh/zpty || exit 1
completions=${1:A}

fixture=$(mktemp -d "${TMPDIR:-/tmp}/tallisk-completion.XXXXXX") || exit 1
trap 'rm -rf -- $fixture' EXIT
mkdir "$fixture/my dir"
touch $fixture/args.json $fixture/answers.json $fixture/notes.txt "$fixture/my dir/x.json"

zpty tallisk_zsh zsh -f -i || exit 1
zpty -w tallisk_zsh "PS1='' PS2='' RPS1=''; unsetopt zle_bracketed_paste 2>/dev/null; bindkey -e"
zpty -w tallisk_zsh "fpath=(${(q)completions} \$fpath); autoload -Uz compinit; compinit -u -D"
zpty -w tallisk_zsh "cd ${(q)fixture}"
zpty -w tallisk_zsh 'compadd() {
  local -a hits
  if (( ${@[(I)-[OAD]*]} )); then builtin compadd "$@"; return; fi
  builtin compadd -A hits "$@"
  local hit; for hit in $hits; do print -r -- "HIT:$hit"; done
  builtin compadd "$@"
}'
zpty -w tallisk_zsh 'tallisk-test-complete() { print -r -- "<<BEGIN>>"; zle complete-word; print -r -- "<<END>>"; }'
zpty -w tallisk_zsh 'zle -N tallisk-test-complete; bindkey "^I" tallisk-test-complete'
zpty -w tallisk_zsh "zstyle ':completion:*' menu no; print -r -- '<<READY>>'"

# Reads the shell's output up to a line holding the marker; the lines read are left in `lines`.
read_until() {
  local marker=$1 line
  lines=()
  while zpty -r tallisk_zsh line; do
    line=${${line//$'\r'/}%$'\n'}
    lines+=("$line")
    [[ $line == *"$1"* ]] && return 0
  done
  return 1
}
read_until '<<READY>>' || { print 'FAIL the test shell did not start'; exit 1 }
read_until '<<READY>>'

# Completes `line` and leaves the distinct offers, sorted, in `offers`.
complete_line() {
  zpty -w -n tallisk_zsh "$1"$'\t'
  read_until '<<END>>' || return 1
  local -aU found
  local line
  for line in $lines; do
    [[ $line == HIT:* ]] && found+=("${line#HIT:}")
  done
  offers=(${(o)found})
  zpty -w -n tallisk_zsh $'\C-a\C-k'
}

integer passed=0 failed=0
# name | partial command line | expected offers, comma-separated (empty: nothing is offered)
cases=(
  "every command word|tallisk |auth,call,capabilities,guide,help,install-shortcut,mcp,setup,tools,version"
  "command words by prefix|tallisk c|call,capabilities"
  "auth subcommands|tallisk auth |clear,configure,status"
  "nothing after the auth subcommand|tallisk auth status |"
  "install-shortcut flag|tallisk install-shortcut -|--download"
  "install-shortcut flag not twice|tallisk install-shortcut --download -|"
  "guide option|tallisk guide -|--activity"
  "activity values|tallisk guide --activity |cycling,running"
  "guide option not twice|tallisk guide --activity running -|"
  "call tool name is not guessed|tallisk call |"
  "call options after the tool|tallisk call get_guide -|--arguments,--arguments-file"
  "inline arguments value is free text|tallisk call t --arguments |"
  "argument sources exclude each other|tallisk call t --arguments {} -|"
  "arguments file offers files, quoted|tallisk call t --arguments-file |answers.json,args.json,my\\ dir,notes.txt"
  "arguments file inside a directory|tallisk call t --arguments-file my\\ dir/|x.json"
  "commands without options|tallisk setup -|"
  "mcp takes nothing|tallisk mcp -|"
)

for row in $cases; do
  fields=("${(@s:|:)row}")
  expected=(${(o)${(s:,:)fields[3]}})
  if ! complete_line $fields[2]; then
    print -r -- "FAIL $fields[1]: the test shell stopped answering"
    failed+=1
    break
  fi
  if [[ ${(j:,:)offers} == ${(j:,:)expected} ]]; then
    passed+=1
  else
    failed+=1
    print -r -- "FAIL $fields[1]"
    print -r -- "  line:     [$fields[2]]"
    print -r -- "  expected: [${(j:,:)expected}]"
    print -r -- "  actual:   [${(j:,:)offers}]"
  fi
done

zpty -d tallisk_zsh
print -r -- "$passed passed, $failed failed"
(( failed == 0 ))
