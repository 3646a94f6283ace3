// SPDX-License-Identifier: MIT
// Whether the kernel can start a program file: its format, and the interpreter that its "#!" line names.
#ifndef KOVA_TOOLS_KOVACLOUD_PROGRAM_START_H
#define KOVA_TOOLS_KOVACLOUD_PROGRAM_START_H

#include <optional>
#include <string>

namespace kovacloud {

// Why execve would refuse the executable file at path, in words ("it has no
// '#!' line ..."); nullopt when it starts with "#!" and an interpreter that
// can be run, or is an ELF file. The library starts the account tool with
// execve alone, so a script without "#!" fails there, where a shell would
// have run it.
std::optional<std::string> StartProblem(const std::string &path);

}  // namespace kovacloud

#endif  // KOVA_TOOLS_KOVACLOUD_PROGRAM_START_H
