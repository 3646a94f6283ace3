// SPDX-License-Identifier: MIT
// The emulator's throwaway certificate authority and its localhost server certificate: made once, then reused.
#include "emulator/throwaway_ca.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "free_with.h"
#include "testkit/certificate_maker.h"

namespace kova::emulator {
namespace {

// Opens a directory that holds a CA certificate, a server certificate and the server's key, and
// makes all three when none is there. CheckCaDirectory judges the directory and writes nothing, so
// it can also run ahead of time; OpenThrowawayCa runs it before and after mkdir and then counts
// the files. A full set is checked and reused, an empty one is created, and a partial one is
// refused.
constexpr char kOrganization[] = "kovacloud-emulator";
constexpr long kTenYears = 3650 * certs::kDay;

[[noreturn]] void Refuse(const std::string &why) { throw std::runtime_error("--make-ca: " + why); }

std::string ParentOf(const std::string &dir) {
    // Works on the text alone. Trailing slashes go first, or a/b/ would give a/b instead of a. A
    // bare name such as ca gives a dot, and /ca gives the root.
    std::string path = dir;
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A file of the CA that may be used as it is: a regular file of the caller's
// and, for the key, readable by the caller alone.
void CheckFile(const std::string &path, bool secret) {
    struct stat status {};
    // lstat does not follow a symbolic link, so a link fails the test for a regular file whatever
    // it points to.
    if (::lstat(path.c_str(), &status) != 0) {
        Refuse("cannot read " + path + ": " + std::strerror(errno));
    }
    if (!S_ISREG(status.st_mode)) {
        Refuse(path + " is not a regular file");
    }
    if (status.st_uid != ::geteuid()) {
        Refuse(path + " belongs to another user (uid " + std::to_string(status.st_uid) + ")");
    }
    // Any permission bit for group or others is too much for the key: 0640 leaves 0040 and is
    // refused, 0600 passes. The certificates only have to pass the write test below, so 0644 is
    // fine for them.
    if (secret && (status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
        Refuse(path + " is open to its group or others (mode " + mode + "): chmod 600 it");
    }
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        Refuse(path + " is writable by its group or others");
    }
}

using X509Ptr = std::unique_ptr<X509, FreeWith<X509_free>>;

X509Ptr ReadCertificate(const std::string &path) {
    std::unique_ptr<FILE, int (*)(FILE *)> file(std::fopen(path.c_str(), "re"), &std::fclose);
    if (!file) {
        Refuse("cannot read " + path + ": " + std::strerror(errno));
    }
    X509Ptr cert(PEM_read_X509(file.get(), nullptr, nullptr, nullptr));
    if (!cert) {
        Refuse(path + " holds no PEM certificate");
    }
    return cert;
}

// The server certificate must still be valid and signed by the CA beside it.
void CheckPair(const ThrowawayCa &files) {
    const X509Ptr ca = ReadCertificate(files.caFile);
    const X509Ptr server = ReadCertificate(files.serverCert);
    // The key still belongs to ca and must not be freed here.
    EVP_PKEY *caKey = X509_get0_pubkey(ca.get());
    // Only 1 means a good signature. X509_verify returns 0 for a bad one and may return a negative
    // value on error, and both are refused.
    if (caKey == nullptr || X509_verify(server.get(), caKey) != 1) {
        Refuse(files.serverCert + " is not signed by " + files.caFile);
    }
    // The result is negative for a time that has passed and 0 for one that cannot be read, so both
    // are refused.
    if (X509_cmp_current_time(X509_get0_notAfter(server.get())) <= 0) {
        Refuse(files.serverCert + " has expired");
    }
}

bool Exists(const std::string &path) {
    struct stat status {};
    // A symbolic link counts as present even when its target is missing.
    return ::lstat(path.c_str(), &status) == 0;
}

}  // namespace

void CheckCaDirectory(const std::string &dir) {
    if (dir.empty()) {
        Refuse("the directory name is empty");
    }
    struct stat status {};
    if (::lstat(dir.c_str(), &status) != 0) {
        if (errno != ENOENT) {
            Refuse("cannot inspect " + dir + ": " + std::strerror(errno));
        }
        // A missing directory passes if its parent exists, since mkdir later creates the last
        // level only. The parent is read with stat, so it may be a symbolic link.
        const std::string parent = ParentOf(dir);
        struct stat parentStatus {};
        if (::stat(parent.c_str(), &parentStatus) != 0 || !S_ISDIR(parentStatus.st_mode)) {
            Refuse("cannot create " + dir + ": its parent " + parent + " is not an existing directory");
        }
        return;
    }
    if (!S_ISDIR(status.st_mode)) {
        Refuse(dir + " is not a directory");
    }
    if (status.st_uid != ::geteuid()) {
        Refuse(dir + " belongs to another user (uid " + std::to_string(status.st_uid) +
               "), who could swap the CA: use a directory of your own");
    }
    // Write access to a directory is enough to replace the files in it, whatever their own modes
    // are.
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        Refuse(dir + " is writable by its group or others, who could swap the CA: chmod go-w it or use another");
    }
}

ThrowawayCa OpenThrowawayCa(const std::string &dir) {
    CheckCaDirectory(dir);
    // EEXIST is the normal case of a later start, so it is no failure.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        Refuse("cannot create " + dir + ": " + std::strerror(errno));
    }
    CheckCaDirectory(dir);  // what stands there now, whoever made it

    ThrowawayCa files;
    files.caFile = dir + "/ca.pem";
    files.serverCert = dir + "/server.pem";
    files.serverKey = dir + "/server.key";
    const std::vector<std::string> all = {files.caFile, files.serverCert, files.serverKey};
    size_t present = 0;
    for (const std::string &path : all) {
        present += Exists(path) ? 1 : 0;
    }
    if (present == all.size()) {
        CheckFile(files.caFile, false);
        CheckFile(files.serverCert, false);
        CheckFile(files.serverKey, true);
        CheckPair(files);
        files.reused = true;
        return files;
    }
    if (present != 0) {
        Refuse(dir +
               " holds part of a CA only: remove ca.pem, server.pem and server.key from it to make a new one");
    }

    // Drops errors that earlier OpenSSL calls left in this thread's queue, so that a failure below
    // is not blamed on them.
    ERR_clear_error();
    // None of the three files was found above, so the handler can delete them all without losing
    // an earlier CA.
    try {
        const long validity = certs::LongestValidity(kTenYears);
        const certs::Issuer ca =
            certs::MakeCa(kOrganization, "kovacloud-emulator throwaway CA", validity, files.caFile);
        certs::CertificateRequest localhost;
        localhost.commonName = "localhost";
        // TLS clients compare the host they connect to with these entries, so the name and both
        // usual loopback addresses are listed.
        localhost.subjectAltName = "DNS:localhost,IP:127.0.0.1,IP:::1";
        localhost.notAfterOffset = validity;
        certs::MakeLeaf(ca, kOrganization, localhost, files.serverCert, files.serverKey);
    } catch (const std::exception &failure) {
        // Half a CA would only be refused at the next start.
        for (const std::string &path : all) {
            ::unlink(path.c_str());
        }
        throw std::runtime_error(std::string("throwaway CA: ") + failure.what());
    }
    return files;
}

}  // namespace kova::emulator
