#include "internal/cli/scripts.h"

namespace tesk::cli {

std::string ReplaceName(std::string_view text, std::string_view name) {
  constexpr std::string_view kToken = "@NAME@";
  std::string out;
  size_t pos = 0;
  // Resuming after the token, not after the inserted name, means a name is never scanned itself.
  // With "a@NAME@b" and "x", hit is 1 and pos becomes 7, giving "ax" before the tail "b".
  for (size_t hit; (hit = text.find(kToken, pos)) != std::string_view::npos;
       pos = hit + kToken.size()) {
    out += text.substr(pos, hit - pos);
    out += name;
  }
  // Copies the tail after the last token, or the whole text when there was none.
  out += text.substr(pos);
  return out;
}

std::string CompletionScript(const Command& root, std::string_view shell) {
  std::string_view script;
  if (shell == "bash") script = kBashScript;
  else if (shell == "zsh") script = kZshScript;
  else if (shell == "fish") script = kFishScript;
  else if (shell == "powershell") script = kPowerShellScript;
  else return "";
  return ReplaceName(script, root.Name());
}

// The slice of cword-1 words from index 1 leaves out the program and the current word, which
// follows quoted so that an empty one still counts.
const std::string_view kBashScript = R"SCRIPT(# bash completion for @NAME@
#
# Load it with: source <(@NAME@ completion bash)

__@NAME@_complete() {
    local cur words cword
    if declare -F _get_comp_words_by_ref >/dev/null 2>&1; then
        # Keep "--option=value" in one word.
        _get_comp_words_by_ref -n =: cur words cword
    else
        cur=${COMP_WORDS[COMP_CWORD]}
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
    fi
    local out line
    out=$("${words[0]}" __complete "${words[@]:1:cword-1}" "$cur" 2>/dev/null) || return 0
    COMPREPLY=()
    while IFS= read -r line; do
        [[ -n $line ]] && COMPREPLY+=("${line%%$'\t'*}")
    done <<<"$out"
    return 0
}

# With no candidate, bash falls back to file names.
complete -o default -F __@NAME@_complete @NAME@
)SCRIPT";

// _describe splits at the first unescaped colon, so colons in the value are escaped: "a:b"
// described as "c" becomes "a\:b:c".
const std::string_view kZshScript = R"SCRIPT(#compdef @NAME@
# zsh completion for @NAME@
#
# Load it with: source <(@NAME@ completion zsh)   (after compinit)
# or save it as _@NAME@ in a directory of $fpath.

_@NAME@() {
  local -a lines candidates
  local line value desc
  lines=("${(@f)$("${words[1]}" __complete "${(@)words[2,CURRENT]}" 2>/dev/null)}")
  for line in "${lines[@]}"; do
    [[ -n $line ]] || continue
    value=${line%%$'\t'*}
    desc=
    [[ $line == *$'\t'* ]] && desc=${line#*$'\t'}
    value=${value//:/\\:}
    if [[ -n $desc ]]; then
      candidates+=("$value:$desc")
    else
      candidates+=("$value")
    fi
  done
  if (( ${#candidates} )); then
    _describe -t @NAME@-candidates '@NAME@' candidates
  else
    _files
  fi
}

if [[ ${funcstack[1]-} == _@NAME@ ]]; then
  # Autoloaded from $fpath: this is the first completion request.
  _@NAME@ "$@"
elif (( $+functions[compdef] )); then
  compdef _@NAME@ @NAME@
else
  print -u2 "@NAME@: run compinit before loading this completion script"
fi
)SCRIPT";

// Fish itself splits candidates at the tab, so lines pass through unchanged. Erasing earlier
// completions first keeps a second load from doubling them.
const std::string_view kFishScript = R"SCRIPT(# fish completion for @NAME@
#
# Load it with: @NAME@ completion fish | source

function __@NAME@_complete
    set -l tokens (commandline -opc)
    set -l current (commandline -ct)
    set -l out ($tokens[1] __complete $tokens[2..-1] "$current" 2>/dev/null)
    if test (count $out) -eq 0
        # No candidate: offer file names.
        __fish_complete_path "$current"
        return
    end
    printf '%s\n' $out
end

complete -c @NAME@ -e
complete -c @NAME@ -f -a '(__@NAME@_complete)'
)SCRIPT";

// For "prog run fo", $prior drops "fo", which goes separately as $current. CompletionResult
// rejects an empty tooltip, so the value replaces a missing description.
const std::string_view kPowerShellScript = R"SCRIPT(# powershell completion for @NAME@
#
# Load it with: @NAME@ completion powershell | Out-String | Invoke-Expression

Register-ArgumentCompleter -CommandName '@NAME@' -Native -ScriptBlock {
    param($WordToComplete, $CommandAst, $CursorPosition)

    # The words before the cursor; the word under it, if any, is the last.
    $elements = @($CommandAst.CommandElements |
        Where-Object { $_.Extent.StartOffset -lt $CursorPosition })
    $program = $elements[0].Extent.Text
    $prior = @($elements | Select-Object -Skip 1 | ForEach-Object { $_.Extent.Text })
    if ($WordToComplete -ne '') {
        $prior = @($prior | Select-Object -SkipLast 1)
    }

    # Before 7.3, PowerShell drops an empty argument to a native program.
    $current = $WordToComplete
    if ($current -eq '' -and $PSVersionTable.PSVersion -lt [version]'7.3') {
        $current = '""'
    }

    $out = & $program __complete @prior $current 2>$null
    foreach ($line in $out) {
        if ($line -eq '') { continue }
        $parts = $line -split "`t", 2
        $value = $parts[0]
        $desc = if ($parts.Count -gt 1 -and $parts[1] -ne '') { $parts[1] } else { $value }
        [System.Management.Automation.CompletionResult]::new(
            $value, $value, 'ParameterValue', $desc)
    }
}
)SCRIPT";

}  // namespace tesk::cli
