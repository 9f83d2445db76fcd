# Fish completion for tallisk: command words, auth subcommands, options per command and their values.

# What may be typed at the cursor, from the words before it, scanned as the program scans them: "command",
# "auth", "value --OPTION" (the word is that option's value), "options OPTION..." (those still allowed),
# or "none".
function __tallisk_context
    set -l tokens (commandline -opc)
    set -l count (count $tokens)
    if test $count -eq 1
        echo command
        return
    end
    set -l valued
    set -l flags
    set -l first 3
    switch $tokens[2]
        case auth
            test $count -eq 2; and echo auth; or echo none
            return
        case install-shortcut
            set flags --download
        case guide
            set valued --activity
        case call
            # The tool name is the app's; nothing here can know it without running a shortcut.
            if test $count -eq 2
                echo none
                return
            end
            set valued --arguments --arguments-file
            set first 4
        case '*'
            echo none
            return
    end

    set -l given
    set -l index $first
    while test $index -le $count
        set -l word $tokens[$index]
        if contains -- $word $valued
            set -a given $word
            if test $index -eq $count
                echo value $word
                return
            end
            set index (math $index + 2)
            continue
        end
        contains -- $word $flags; and set -a given $word
        set index (math $index + 1)
    end

    # Nothing twice, and never both argument sources.
    set -l offer
    for option in $valued $flags
        contains -- $option $given; and continue
        if string match -q -- '--arguments*' $option; and string match -q -- '--arguments*' $given
            continue
        end
        set -a offer $option
    end
    echo options $offer
end

function __tallisk_at
    set -l context (string split ' ' -- (__tallisk_context))
    test "$context[1]" = $argv[1]; or return 1
    test (count $argv) -eq 1; or contains -- $argv[2] $context[2..-1]
end

complete -c tallisk -f

complete -c tallisk -n '__tallisk_at command' -a help -d 'Show the usage text'
complete -c tallisk -n '__tallisk_at command' -a setup -d 'Install the Agent Bridge shortcut if missing'
complete -c tallisk -n '__tallisk_at command' -a install-shortcut -d 'Open a fresh signed copy of the shortcut'
complete -c tallisk -n '__tallisk_at command' -a tools -d 'Print the capability document'
complete -c tallisk -n '__tallisk_at command' -a capabilities -d 'Print the capability document'
complete -c tallisk -n '__tallisk_at command' -a guide -d 'Print the guide text'
complete -c tallisk -n '__tallisk_at command' -a call -d 'Run one app tool'
complete -c tallisk -n '__tallisk_at command' -a mcp -d 'Serve the tools over MCP on stdio'
complete -c tallisk -n '__tallisk_at command' -a auth -d 'Manage the access key'
complete -c tallisk -n '__tallisk_at command' -a version -d 'Print the version'

complete -c tallisk -n '__tallisk_at auth' -a configure -d 'Read and store an access key'
complete -c tallisk -n '__tallisk_at auth' -a status -d 'Tell whether a key is stored'
complete -c tallisk -n '__tallisk_at auth' -a clear -d 'Remove the stored key'

complete -c tallisk -n '__tallisk_at options --download' -a --download -d 'Download the published copy'
complete -c tallisk -n '__tallisk_at options --activity' -a --activity -d 'Guide for one activity'
complete -c tallisk -n '__tallisk_at options --arguments' -a --arguments -d 'Arguments as inline JSON'
complete -c tallisk -n '__tallisk_at options --arguments-file' -a --arguments-file -d 'Read the arguments from a file'

complete -c tallisk -n '__tallisk_at value --activity' -a 'running cycling'
complete -c tallisk -n '__tallisk_at value --arguments-file' -F
