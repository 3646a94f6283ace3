// SPDX-License-Identifier: MIT
// The ownership check that keeps a root-run kovacloud from following another user's files under --root.
#ifndef KOVA_TOOLS_KOVACLOUD_SANDBOX_H
#define KOVA_TOOLS_KOVACLOUD_SANDBOX_H

#include <optional>
#include <string>

#include "settings.h"

namespace kovacloud {

// Whether checks of ownership mean anything: this process runs as root of the
// machine itself, not as the mapped root of a user namespace (where every
// file of the invoking user looks root-owned and root has no power beyond
// that user's).
bool RunsAsMachineRoot();

// Why the tree at root (absolute, normalised) is unsafe for root to use, or
// nullopt when it is safe: every directory from "/" to each file that the
// settings name (the certificate file of --cacert among them, wherever it
// lies), and each such file that exists, must be no symlink and be
// owned by root and writable by nobody else (a directory above root may be
// writable by others when it is sticky, like /tmp). The text names the first
// offending path.
std::optional<std::string> RootTreeProblem(const std::string &root, const kova::Settings &settings);

// The same check for one program that is run as root: the file and every
// directory on the way to it.
std::optional<std::string> ProgramProblem(const std::string &path);

}  // namespace kovacloud

#endif  // KOVA_TOOLS_KOVACLOUD_SANDBOX_H
