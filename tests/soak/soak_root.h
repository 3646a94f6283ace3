// SPDX-License-Identifier: MIT
// The soak's private root: a mount namespace of its own in which /etc, /etc.defaults and the account tool are the
// soak's, so that the shipped library's fixed paths are an episode's files; and the faults of the key file's file
// system (full, read-only).
#ifndef KOVA_TESTS_SOAK_SOAK_ROOT_H
#define KOVA_TESTS_SOAK_SOAK_ROOT_H

#include <string>

namespace kova::soak {

// The host files that name resolution and the device's serial number need,
// read before the root is entered.
struct HostFiles {
    std::string hosts, nsswitch, hostConf, machineId;
};
HostFiles ReadHostFiles();

// Enters a private mount namespace and a root built on a tmpfs at newRoot:
// every top-level directory of the real root bound in (/usr entry by entry,
// with /usr/kova/bin beside them), but /etc (an empty mount point for the
// episodes), /etc.defaults (the model) and /run (empty: no init system to
// reach). The reason when it fails, else empty. Only while one thread runs.
std::string EnterPrivateRoot(const std::string &newRoot);

// An episode's /etc: a small tmpfs with the host files, the CA as the
// system's store, the API host and the account tool that runs toolCommand.
// Throws std::runtime_error.
void MountEpisodeEtc(const HostFiles &host, const std::string &caPem, const std::string &apiHost,
                     const std::string &toolCommand);
void UnmountEpisodeEtc();

// Fills the key file's file system to the last byte; Unfill frees it again.
bool FillEtc();
void UnfillEtc();
// Remounts /etc read-only (retrying while a writer has a file open, at most
// limitMs); false when it did not happen.
bool MakeEtcReadOnly(int limitMs);
void MakeEtcWritable();

// The whole file, or empty.
std::string ReadWhole(const std::string &path);
void WriteWhole(const std::string &path, const std::string &text, int mode);

}  // namespace kova::soak

#endif  // KOVA_TESTS_SOAK_SOAK_ROOT_H
