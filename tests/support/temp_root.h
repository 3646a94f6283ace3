// SPDX-License-Identifier: MIT
// A throw-away directory tree standing in for the appliance's root, and the settings that point the library at it.
#ifndef KOVA_TESTS_SUPPORT_TEMP_ROOT_H
#define KOVA_TESTS_SUPPORT_TEMP_ROOT_H

#include <sys/types.h>

#include <string>

#include "settings.h"

namespace kova::test {

// A fresh directory under $TMPDIR (or /tmp) holding etc/ and etc.defaults/,
// removed with everything in it (also read-only parts) on destruction. rel is
// a path relative to the root. Failures throw std::runtime_error naming the
// path and errno's text.
class TempRoot {
public:
    TempRoot();
    ~TempRoot();
    TempRoot(const TempRoot &) = delete;
    TempRoot &operator=(const TempRoot &) = delete;

    const std::string &path() const { return path_; }
    std::string Path(const std::string &rel) const;

    // Creates the missing parent directories (0755), creates or truncates the
    // file in place (the inode stays) and sets exactly mode, whatever the umask.
    void WriteFile(const std::string &rel, const std::string &text, mode_t mode = 0644) const;
    std::string ReadFile(const std::string &rel) const;
    bool Exists(const std::string &rel) const;                        // lstat: a dangling link exists
    mode_t Mode(const std::string &rel) const;                        // permission bits (07777)
    void MakeDirs(const std::string &rel, mode_t mode = 0755) const;  // like mkdir -p
    void Remove(const std::string &rel) const;                        // a file, link or whole tree; absent is fine

private:
    std::string path_;
};

// The library's settings for a sandbox at root: keyFile root/etc/application_key.conf,
// hostConfigFile root/etc/kovainfo.conf, modelConfigFile
// root/etc.defaults/kovainfo.conf, accountTool root/usr/kova/bin/veviredar;
// defaultApiHost and caFile keep their defaults.
kova::Settings SettingsFor(const TempRoot &root);

// Applies settings for its lifetime and puts the defaults back afterwards.
class ScopedSettings {
public:
    explicit ScopedSettings(kova::Settings settings);
    ~ScopedSettings();
    ScopedSettings(const ScopedSettings &) = delete;
    ScopedSettings &operator=(const ScopedSettings &) = delete;
};

// ScopedSettings(SettingsFor(root)), for `auto scoped = UseTempRoot(root);`.
ScopedSettings UseTempRoot(const TempRoot &root);

}  // namespace kova::test

#endif  // KOVA_TESTS_SUPPORT_TEMP_ROOT_H
