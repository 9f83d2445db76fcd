# Bash completion for tallisk: command words, auth subcommands, options per command and their values.
#
# Self-contained (no bash-completion helpers needed), and written for bash 3.2 too, the one macOS ships.
# COMPREPLY takes compgen's words split at IFS, as bash 3.2 (no mapfile) needs; IFS is set for that where it matters.
# shellcheck shell=bash disable=SC2207

# The word being completed with one level of shell quoting taken off, for file-name matching.
_tallisk_dequote() {
    local word=$1
    case $word in
        \'*)
            word=${word#\'}
            printf '%s' "${word%\'}"
            return
            ;;
        \"*)
            word=${word#\"}
            word=${word%\"}
            ;;
    esac
    local result='' character
    while [[ -n $word ]]; do
        character=${word:0:1}
        word=${word:1}
        if [[ $character == \\ && -n $word ]]; then
            character=${word:0:1}
            word=${word:1}
        fi
        result+=$character
    done
    printf '%s' "$result"
}

# Offers the files and directories that start with the word being completed.
_tallisk_files() {
    local path
    path=$(_tallisk_dequote "$1")
    if type compopt >/dev/null 2>&1; then
        compopt -o filenames 2>/dev/null
    fi
    local IFS=$'\n'
    COMPREPLY=($(compgen -f -- "$path"))
}

_tallisk() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local IFS=$' \t\n'
    COMPREPLY=()

    if ((COMP_CWORD == 1)); then
        COMPREPLY=($(compgen -W 'help setup install-shortcut tools capabilities guide call mcp auth version' -- "$cur"))
        return 0
    fi

    # The options each command accepts: those that take a value, and flags. The first option word may
    # stand at `first` (call's tool name comes before its options).
    local command=${COMP_WORDS[1]} valued='' flags='' first=2
    case $command in
        auth)
            if ((COMP_CWORD == 2)); then
                COMPREPLY=($(compgen -W 'configure status clear' -- "$cur"))
            fi
            return 0
            ;;
        install-shortcut) flags='--download' ;;
        guide) valued='--activity' ;;
        call)
            # The tool name is the app's; nothing here can know it without running a shortcut.
            ((COMP_CWORD == 2)) && return 0
            valued='--arguments --arguments-file'
            first=3
            ;;
        *) return 0 ;;
    esac

    # Scan the words before the cursor as the program does: a valued option swallows the next word.
    local given=' ' index=$first word pending=''
    while ((index < COMP_CWORD)); do
        word=${COMP_WORDS[index]}
        if [[ " $valued " == *" $word "* ]]; then
            given+="$word "
            if ((index + 1 == COMP_CWORD)); then
                pending=$word
            fi
            index=$((index + 2))
            continue
        fi
        [[ " $flags " == *" $word "* ]] && given+="$word "
        index=$((index + 1))
    done

    case $pending in
        --activity)
            COMPREPLY=($(compgen -W 'running cycling' -- "$cur"))
            return 0
            ;;
        --arguments-file)
            _tallisk_files "$cur"
            return 0
            ;;
        --arguments) return 0 ;;
    esac

    # Offer what is still allowed: nothing twice, and never both argument sources.
    local offer='' option
    for option in $valued $flags; do
        [[ $given == *" $option "* ]] && continue
        if [[ $option == --arguments* && $given == *' --arguments'* ]]; then
            continue
        fi
        offer+="$option "
    done
    COMPREPLY=($(compgen -W "$offer" -- "$cur"))
    return 0
}

complete -F _tallisk tallisk
