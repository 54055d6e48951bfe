#pragma once
#include <string>
#include <string_view>

namespace cmd {

// Shell completion scripts for bash, zsh, fish and powershell; empty for any other shell.
std::string CompletionScript(std::string_view shell);

}  // namespace cmd
