// SPDX-License-Identifier: MIT
// Judges what keeps the key file from being read or written: its size, and the room left beside it.
#ifndef KOVA_TOOLS_KOVACLOUD_KEY_FILE_CHECK_H
#define KOVA_TOOLS_KOVACLOUD_KEY_FILE_CHECK_H

#include <optional>
#include <string>

#include "check_step.h"
#include "settings.h"

namespace kovacloud {

// Why the platform's key=value reader refuses the file at path when the
// reason can be seen from outside (a file larger than the reader takes), in
// words; nullopt when none can.
std::optional<std::string> KeyValueReadProblem(const std::string &path);

// Whether the file system that holds the key file has no room for a new key:
// the library writes a new key to a new file beside the key file, as root,
// and a full file system (no block or no inode left) fails that write with
// ENOSPC. Names the directory and the error; nullopt when there is room.
std::optional<Step> KeyStorageProblem(const kova::Settings &settings);

// After a registration that kept the stored key: whether the key file can
// still be read by users other than its owner, which means that moving the
// key into a new owner-only file failed, with the full file system when that
// is why; nullopt when only its owner can read it.
std::optional<Step> KeyFileStillShared(const kova::Settings &settings);

}  // namespace kovacloud

#endif  // KOVA_TOOLS_KOVACLOUD_KEY_FILE_CHECK_H
