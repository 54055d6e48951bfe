/*
 * Holds a completion script for each supported shell as fixed text and hands out the one asked for
 * by name. The scripts run inside the user's shell and never ask the binary what it accepts. A
 * command or flag added to the command line therefore has to be added to all four by hand, or
 * completion will not offer it.
 */
#include "cmd/completion.hpp"

namespace cmd {

namespace {

// The loop finds the command as the first bare word before the cursor and steps over the value of
// --config, so a file name is not mistaken for a command. For "knowledgebase --config a.yaml mi"
// the cursor word is 3; i goes from 1 to 2 in the case and to 3 in the loop header, cmd stays
// empty, and "mi" is matched against the top-level list. "-o default" falls back to file names
// when there are no candidates.
const char* kBash = R"BASH(# bash completion for knowledgebase
# Load with:  source <(knowledgebase completion bash)
_knowledgebase() {
    local cur prev cmd i
    COMPREPLY=()
    cur="${COMP_WORDS[COMP_CWORD]}"
    prev=""
    if [ "$COMP_CWORD" -gt 0 ]; then prev="${COMP_WORDS[COMP_CWORD-1]}"; fi
    cmd=""
    for ((i = 1; i < COMP_CWORD; i++)); do
        case "${COMP_WORDS[i]}" in
            --config) i=$((i + 1)) ;;
            -*) ;;
            *) if [ -z "$cmd" ]; then cmd="${COMP_WORDS[i]}"; fi ;;
        esac
    done
    if [ "$prev" = "--config" ]; then
        COMPREPLY=($(compgen -f -- "$cur"))
        return 0
    fi
    case "$cmd" in
        "")
            COMPREPLY=($(compgen -W "run migrate version help completion --config --help -h --version" -- "$cur")) ;;
        help)
            COMPREPLY=($(compgen -W "run migrate version help completion" -- "$cur")) ;;
        completion)
            COMPREPLY=($(compgen -W "bash zsh fish powershell --help -h" -- "$cur")) ;;
        *)
            COMPREPLY=($(compgen -W "--config --help -h" -- "$cur")) ;;
    esac
    return 0
}
complete -o default -F _knowledgebase knowledgebase
)BASH";

// "#compdef" must stay the very first text, since zsh's completion system looks for it on the
// first line of a file. The closing test serves two ways of loading: autoloaded, the file body
// runs as _knowledgebase and completes at once; sourced, it only registers the function. The "*::"
// form narrows $words to the remaining arguments, which is why $words[1] is the command.
const char* kZsh = R"ZSH(#compdef knowledgebase
# zsh completion for knowledgebase
# Load with:  source <(knowledgebase completion zsh)
_knowledgebase() {
    local -a commands
    commands=(
        'run:Runs a server'
        'migrate:Applies database migrations'
        'version:Prints the version and the commit'
        'help:Help about any command'
        'completion:Generate the autocompletion script for the specified shell'
    )
    _arguments -C \
        '--config[path to a config.yaml file]:file:_files' \
        '(-h --help)'{-h,--help}'[help for knowledgebase]' \
        '--version[print the version and the commit]' \
        '1: :->cmd' \
        '*:: :->args'
    case $state in
        cmd) _describe -t commands 'knowledgebase command' commands ;;
        args)
            case $words[1] in
                completion) _values 'shell' bash zsh fish powershell ;;
                help) _describe -t commands 'knowledgebase command' commands ;;
                *) _arguments '--config[path to a config.yaml file]:file:_files' '(-h --help)'{-h,--help}'[help]' ;;
            esac ;;
    esac
}
if [ "$funcstack[1]" = "_knowledgebase" ]; then
    _knowledgebase "$@"
else
    compdef _knowledgebase knowledgebase
fi
)ZSH";

// The first "-f" turns file names off for the whole command, and "-F" turns them on again for the
// value of --config. The commands are offered only until one has been typed.
const char* kFish = R"FISH(# fish completion for knowledgebase
# Load with:  knowledgebase completion fish | source
complete -c knowledgebase -f
complete -c knowledgebase -l config -r -F -d 'path to a config.yaml file'
complete -c knowledgebase -s h -l help -d 'help for knowledgebase'
complete -c knowledgebase -l version -d 'print the version and the commit'
complete -c knowledgebase -n '__fish_use_subcommand' -a run -d 'Runs a server'
complete -c knowledgebase -n '__fish_use_subcommand' -a migrate -d 'Applies database migrations'
complete -c knowledgebase -n '__fish_use_subcommand' -a version -d 'Prints the version and the commit'
complete -c knowledgebase -n '__fish_use_subcommand' -a help -d 'Help about any command'
complete -c knowledgebase -n '__fish_use_subcommand' -a completion -d 'Generate the autocompletion script for the specified shell'
complete -c knowledgebase -n '__fish_seen_subcommand_from help' -a 'run migrate version help completion'
complete -c knowledgebase -n '__fish_seen_subcommand_from completion' -a 'bash zsh fish powershell'
)FISH";

// The word being typed is itself among the command elements. For "mi", $cmd is first "mi" and
// would select the default flags; because it equals $wordToComplete it is reset to null, and the
// top-level list filtered by "mi*" gives "migrate".
const char* kPowershell = R"PS(# powershell completion for knowledgebase
# Load with:  knowledgebase completion powershell | Out-String | Invoke-Expression
Register-ArgumentCompleter -Native -CommandName 'knowledgebase' -ScriptBlock {
    param($wordToComplete, $commandAst, $cursorPosition)
    $words = @($commandAst.CommandElements | Select-Object -Skip 1 | ForEach-Object { $_.ToString() })
    $cmd = $words | Where-Object { $_ -notlike '-*' } | Select-Object -First 1
    if ($cmd -and $cmd -eq $wordToComplete) { $cmd = $null }
    $candidates = switch ($cmd) {
        $null        { @('run', 'migrate', 'version', 'help', 'completion', '--config', '--help', '-h', '--version') }
        'help'       { @('run', 'migrate', 'version', 'help', 'completion') }
        'completion' { @('bash', 'zsh', 'fish', 'powershell') }
        default      { @('--config', '--help', '-h') }
    }
    $candidates | Where-Object { $_ -like "$wordToComplete*" } | ForEach-Object {
        [System.Management.Automation.CompletionResult]::new($_, $_, 'ParameterValue', $_)
    }
}
)PS";

}  // namespace

// Names are matched exactly, including case. The command line registers its shells from a list of
// its own, so a shell added only there would print nothing and still exit with status 0.
std::string CompletionScript(std::string_view shell) {
  if (shell == "bash") return kBash;
  if (shell == "zsh") return kZsh;
  if (shell == "fish") return kFish;
  if (shell == "powershell") return kPowershell;
  return {};
}

}  // namespace cmd
