#include "cli/completion.h"

#include <algorithm>
#include <cctype>
#include <ostream>

#include "core/text.h"

namespace zorv::cli {

namespace {

// Each script calls "<program> __complete[NoDesc] <words...> <current word>",
// reads one candidate per line and the directive from the last line.
constexpr const char* kBashScript = R"SCRIPT(# bash completion for @NAME@
__@FUNC@_complete() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local out directive line
    out=$("${COMP_WORDS[0]}" @REQUEST@ "${COMP_WORDS[@]:1:COMP_CWORD-1}" "$cur" 2>/dev/null) || return 0
    directive=${out##*:}
    [[ $directive =~ ^[0-9]+$ ]] || directive=0
    (( directive & 1 )) && return 0
    COMPREPLY=()
    while IFS= read -r line; do
        case $line in
            :*|'') ;;
            *) COMPREPLY+=("${line%%$'\t'*}") ;;
        esac
    done <<<"$out"
    (( directive & 2 )) && compopt -o nospace 2>/dev/null
    if (( ${#COMPREPLY[@]} == 0 && (directive & 4) )); then
        compopt +o default 2>/dev/null
    fi
    return 0
}
complete -o default -F __@FUNC@_complete @NAME@
)SCRIPT";

constexpr const char* kZshScript = R"SCRIPT(#compdef @NAME@
# zsh completion for @NAME@
_@FUNC@() {
    local out directive line
    local -a lines candidates
    out=$("${words[1]}" @REQUEST@ "${(@)words[2,CURRENT-1]}" "${words[CURRENT]}" 2>/dev/null) || return 1
    lines=("${(@f)out}")
    directive=${lines[-1]#:}
    [[ $directive == <-> ]] || directive=0
    (( directive & 1 )) && return 1
    for line in "${(@)lines[1,-2]}"; do
        [[ -z $line ]] && continue
        if [[ $line == *$'\t'* ]]; then
            candidates+=("${${line%%$'\t'*}//:/\\:}:${line#*$'\t'}")
        else
            candidates+=("${line//:/\\:}")
        fi
    done
    if (( ${#candidates} > 0 )); then
        if (( directive & 2 )); then
            _describe -t commands '@NAME@' candidates -S ''
        else
            _describe -t commands '@NAME@' candidates
        fi
    elif (( ! (directive & 4) )); then
        _files
    fi
}
if [[ ${funcstack[1]} == _@FUNC@ ]]; then
    _@FUNC@ "$@"
else
    compdef _@FUNC@ @NAME@
fi
)SCRIPT";

constexpr const char* kFishScript = R"SCRIPT(# fish completion for @NAME@
function __@FUNC@_complete
    set -l tokens (commandline -opc)
    set -l current (commandline -ct)
    set -l out ($tokens[1] @REQUEST@ $tokens[2..-1] $current 2>/dev/null)
    or return
    set -l directive (string replace -r '^:' '' -- $out[-1])
    set -e out[-1]
    string match -qr '^[0-9]+$' -- $directive; or set directive 0
    if test (math "bitand($directive, 1)") -ne 0
        return
    end
    set -l count 0
    for line in $out
        if test -n "$line"
            echo $line
            set count (math $count + 1)
        end
    end
    if test $count -eq 0; and test (math "bitand($directive, 4)") -eq 0
        __fish_complete_path $current
    end
end
complete -c @NAME@ -f -a '(__@FUNC@_complete)'
)SCRIPT";

constexpr const char* kPowerShellScript = R"SCRIPT(# powershell completion for @NAME@
Register-ArgumentCompleter -Native -CommandName '@NAME@' -ScriptBlock {
    param($WordToComplete, $CommandAst, $CursorPosition)
    $line = $CommandAst.CommandElements | Where-Object { $_.Extent.StartOffset -lt $CursorPosition } |
        ForEach-Object { $_.ToString() }
    $program, $words = $line
    $words = @($words)
    if ($WordToComplete -ne '') {
        $words = @($words | Select-Object -SkipLast 1)
    }
    # An empty argument needs explicit quotes for native commands before 7.3.
    $current = $WordToComplete
    if ($current -eq '' -and $PSVersionTable.PSVersion -lt [version]'7.3') { $current = '""' }
    $out = @(& $program @REQUEST@ @words $current 2>$null)
    if ($out.Count -eq 0) { return }
    $directive = 0
    [int]::TryParse(($out[-1] -replace '^:', ''), [ref]$directive) | Out-Null
    if ($directive -band 1) { return }
    $candidates = @($out | Select-Object -SkipLast 1 | Where-Object { $_ -ne '' })
    if ($candidates.Count -eq 0 -and -not ($directive -band 4)) { return }
    foreach ($candidate in $candidates) {
        $name, $description = $candidate -split "`t", 2
        if (-not $description) { $description = $name }
        [System.Management.Automation.CompletionResult]::new($name, $name, 'ParameterValue', $description)
    }
}
)SCRIPT";

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

std::string renderScript(const char* script, const Command& root, bool descriptions) {
  std::string name = root.name();
  std::string func = name;
  for (char& c : func) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  std::string text = replaceAll(script, "@NAME@", name);
  text = replaceAll(std::move(text), "@FUNC@", func);
  return replaceAll(std::move(text), "@REQUEST@", descriptions ? kCompleteCommand : kCompleteNoDescCommand);
}

std::unique_ptr<Command> newShellCommand(const std::string& shell, const char* script, bool default_descriptions,
                                         std::string long_help) {
  auto cmd = std::make_unique<Command>(shell, "Generate the autocompletion script for " + shell);
  cmd->setLong(std::move(long_help));
  cmd->setArgs(noArgs());
  cmd->flags().addBool("no-descriptions", false, "disable completion descriptions");
  cmd->setRun([script, default_descriptions](CommandContext& c) {
    bool descriptions = default_descriptions && !c.flags.getBool("no-descriptions");
    c.out << renderScript(script, c.command.root(), descriptions);
    c.out.flush();
  });
  return cmd;
}

}  // namespace

std::unique_ptr<Command> newCompletionCommand() {
  auto cmd = std::make_unique<Command>("completion", "Generate the autocompletion script for the specified shell");
  cmd->setLong(
      "Generate the autocompletion script for zorv for the specified shell.\n"
      "See each sub-command's help for details on how to use the generated script.\n");
  cmd->setArgs(noArgs());
  // Bash shows no descriptions, so its script always asks without them.
  cmd->add(newShellCommand("bash", kBashScript, false,
                           "Generate the autocompletion script for the bash shell.\n\n"
                           "To load completions in your current shell session:\n\n"
                           "\tsource <(zorv completion bash)\n\n"
                           "To load completions for every new session, save the output in your\n"
                           "bash-completion directory, for example /etc/bash_completion.d/zorv.\n"));
  cmd->add(newShellCommand("fish", kFishScript, true,
                           "Generate the autocompletion script for the fish shell.\n\n"
                           "To load completions in your current shell session:\n\n"
                           "\tzorv completion fish | source\n\n"
                           "To load completions for every new session, execute once:\n\n"
                           "\tzorv completion fish > ~/.config/fish/completions/zorv.fish\n"));
  cmd->add(newShellCommand("powershell", kPowerShellScript, true,
                           "Generate the autocompletion script for powershell.\n\n"
                           "To load completions in your current shell session:\n\n"
                           "\tzorv completion powershell | Out-String | Invoke-Expression\n\n"
                           "To load completions for every new session, add the output of the above command\n"
                           "to your powershell profile.\n"));
  cmd->add(newShellCommand("zsh", kZshScript, true,
                           "Generate the autocompletion script for the zsh shell.\n\n"
                           "If shell completion is not already enabled in your environment you will need\n"
                           "to enable it.  You can execute the following once:\n\n"
                           "\techo \"autoload -U compinit; compinit\" >> ~/.zshrc\n\n"
                           "To load completions in your current shell session:\n\n"
                           "\tsource <(zorv completion zsh)\n\n"
                           "To load completions for every new session, save the output as _zorv in a\n"
                           "directory of your $fpath.\n"));
  return cmd;
}

Completion completeWords(const Command& root, std::vector<std::string> words, bool descriptions) {
  Completion result;
  if (words.empty()) words.emplace_back();
  std::string current = words.back();
  words.pop_back();

  const Command* cmd = nullptr;
  std::vector<std::string> rest;
  try {
    std::tie(cmd, rest) = root.find(words);
  } catch (const std::exception&) {
    result.directive = kCompDirectiveError;
    return result;
  }
  auto add = [&](const std::string& word, const std::string& description) {
    if (!startsWith(word, current)) return;
    result.candidates.push_back(descriptions && !description.empty() ? word + "\t" + description : word);
  };

  bool after_dash = std::find(rest.begin(), rest.end(), "--") != rest.end();
  if (!after_dash && !cmd->flagParsingDisabled() && !rest.empty()) {
    // The word being typed is the value of the flag before it.
    const std::string& prev = rest.back();
    const Flag* f = nullptr;
    if (startsWith(prev, "--") && prev.find('=') == std::string::npos) f = cmd->lookupFlag(prev.substr(2));
    else if (prev.size() == 2 && prev[0] == '-') f = cmd->lookupShort(prev[1]);
    if (f && !f->isBool()) return result;
  }
  if (!after_dash && startsWith(current, "-")) {
    for (const Flag* f : cmd->mergedFlags()) {
      if (f->isHidden()) continue;
      add("--" + f->name(), f->usage());
      if (f->shortName() && !startsWith(current, "--")) add(std::string("-") + f->shortName(), f->usage());
    }
    result.directive = kCompDirectiveNoFileComp;
    return result;
  }
  if (cmd->hasAvailableSubcommands() && !cmd->firstWord(rest)) {
    for (const Command* child : cmd->commands()) {
      if (child->isAvailable()) add(child->name(), child->shortHelp());
    }
    result.directive = kCompDirectiveNoFileComp;
  }
  return result;
}

std::vector<std::unique_ptr<Command>> newCompletionRequestCommands() {
  std::vector<std::unique_ptr<Command>> out;
  for (bool descriptions : {true, false}) {
    std::string name = descriptions ? kCompleteCommand : kCompleteNoDescCommand;
    auto cmd = std::make_unique<Command>(name + " [command-line]",
                                         "Request shell completion choices for the specified command-line");
    cmd->setHidden();
    cmd->setDisableFlagParsing();
    cmd->setArgs(arbitraryArgs());
    cmd->setRun([descriptions](CommandContext& c) {
      Completion result = completeWords(c.command.root(), c.args, descriptions);
      for (const auto& line : result.candidates) c.out << line << "\n";
      c.out << ":" << result.directive << "\n";
      c.out.flush();
    });
    out.push_back(std::move(cmd));
  }
  return out;
}

}  // namespace zorv::cli
