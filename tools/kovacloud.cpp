// SPDX-License-Identifier: MIT
// kovacloud: shows and drives the appliance's API key, device token, cipher, digest and transport from a shell.
//
// Results go to stdout, reasons to stderr. The tool links the library's
// internal archive so that --root and --cacert can point it at an appliance
// image or a sandbox and at a private certificate authority; without them it
// works on the appliance's own files, exactly as a daemon linking the library.
#include <syslog.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api_key.h"
#include "cli_text.h"
#include "hovtoken.h"
#include "kovacloudservice.h"
#include "kovacore.h"
#include "kovasdk.h"
#include "settings.h"

namespace {

using kovacloud::DescribeErrorCode;
using kovacloud::MaskKey;

// Parses a command line into one deferred action, runs it against the library and turns the
// outcome into an exit status. The CLI11 callbacks in Main merely store a function; after parsing,
// Main sets up logging, builds the settings from the global options, installs them in the library,
// and then calls that function. Many library calls report through a return value plus a separate
// error code, which the handlers read before a further library call can replace it. What the
// chosen handler returns becomes the status of the process.
enum ExitStatus : int {
    kExitOk = 0,
    kExitFailed = 1,
    kExitUsage = 2,
    kExitNoKey = 3,
    kExitRejected = 4,
    kExitNoVerdict = 5,
    kExitMismatch = 6,
};

// Shown under the help. The numbers repeat ExitStatus by hand, so a status that is added or
// renumbered there has to be changed here too.
constexpr char kFooter[] =
    "Exit status:\n"
    "  0  success (token verify: the token matches)\n"
    "  1  the operation failed; the message names the library's error code\n"
    "  2  bad usage: unknown subcommand or option, bad number, missing file or bad input\n"
    "  3  no key is stored (or the key file cannot be read without root)\n"
    "  4  the server rejected the stored key\n"
    "  5  the server gave no verdict (unreachable, or an unexpected answer): the key counts as valid\n"
    "  6  token verify: the token does not belong to the string\n";

constexpr char kHostEntry[] = "cloudservice_apiauth_url";
constexpr char kModelEntry[] = "upnpmodelname";
constexpr int kDeviceTextSize = 2048;
constexpr int kHostSize = 1024;
constexpr int kMaxHexLength = 128;
// Padding takes 1023 bytes up to 1024, the next multiple of the 16-byte block, which is also the
// most that decrypt accepts. The largest encrypted result can therefore be fed back to decrypt.
constexpr int kMaxEncryptLength = 1023;
constexpr int kMaxDecryptLength = 1024;
constexpr int kCipherBlock = 16;
constexpr long kStatusOk = 200;

void Report(const std::string &text) { std::fprintf(stderr, "kovacloud: %s\n", text.c_str()); }

// Prints up to the first zero byte and adds a newline, so it suits text but not raw cipher output,
// which Crypt writes with fwrite.
void PrintLine(const std::string &text) { std::printf("%s\n", text.c_str()); }

// The library reads and removes the key with effective ids 0, which needs
// root among the real, effective or saved user ids.
bool CanBecomeRoot() {
    uid_t real = 0;
    uid_t effective = 0;
    uid_t saved = 0;
    if (getresuid(&real, &effective, &saved) != 0) {
        return true;  // unknown: say nothing
    }
    return real == 0 || effective == 0 || saved == 0;
}

// Called where a key was not found, because a key file that cannot be read looks the same as one
// that is absent. The note goes to stderr and leaves the exit status alone.
void NoteIfUnprivileged() {
    if (!CanBecomeRoot()) {
        Report("note: the key file is read and removed as root, and this process cannot become root; "
               "run as root, or inside a user namespace (unshare -r) on a sandbox --root");
    }
}

// Makes a CLI11 check that accepts text when IntegerProblem returns an empty string, and otherwise
// shows the returned text as the error. The bounds are captured by value because the lambda
// outlives this call. The second argument is the label in the help, for example "INT 0..255".
CLI::Validator IntegerIn(long long min, long long max) {
    return CLI::Validator(
        [min, max](std::string &text) { return kovacloud::IntegerProblem(text, min, max); },
        "INT " + std::to_string(min) + ".." + std::to_string(max));
}

// Converts over the full range of long long and applies no narrower limit itself. Callers that
// cast the result to int rely on the IntegerIn check attached to the same option; a new option
// without that check could lose bits in the cast.
long long IntegerOf(const std::string &text) {
    // Validated while parsing, so the conversion cannot fail here.
    return kovacloud::ParseInteger(text, std::numeric_limits<long long>::min(), std::numeric_limits<long long>::max())
        .value_or(0);
}

// The host the library sends to: the configuration's override, else the default.
std::string ApiHost(const kova::Settings &settings) {
    char host[kHostSize] = {};
    // Only a positive result counts as an override; zero or a negative one falls through to the
    // default host.
    if (HLIBCFileGetKeyValue(settings.hostConfigFile.c_str(), kHostEntry, host, sizeof(host), 0) > 0) {
        return host;
    }
    return settings.defaultApiHost;
}

// ---------------------------------------------------------------------------
// key

enum class Verdict { kNoKey, kRejected, kAccepted, kNoVerdict };

// Keeps the library's error code beside the verdict, because VerdictText needs it to say why there
// was no verdict.
struct Validation {
    Verdict verdict;
    int code;
};

// Combines the return value with the error code. A negative result means rejected when the code is
// CLOUD_ERR_KEY_REJECTED, and every other negative result is treated as no key. A result of zero
// or more means accepted when the code is CLOUD_ERR_NONE, and no verdict otherwise, so an
// unreachable server does not make a key invalid. The caller's buffer is passed on to the library,
// and KeyStatus afterwards masks what is in it.
Validation Validate(char *key) {
    const int result = KOVACloudServiceValidateApiKey(key);
    const int code = KOVACloudServiceGetErrorCode();
    if (result < 0) {
        return {code == CLOUD_ERR_KEY_REJECTED ? Verdict::kRejected : Verdict::kNoKey, code};
    }
    return {code == CLOUD_ERR_NONE ? Verdict::kAccepted : Verdict::kNoVerdict, code};
}

// The switch has no default, so a compiler can warn when a new Verdict is left out. kNoVerdict
// leaves through the final return, which also gives the function a value on every path.
int ExitFor(const Validation &validation) {
    switch (validation.verdict) {
    case Verdict::kNoKey:
        return kExitNoKey;
    case Verdict::kRejected:
        return kExitRejected;
    case Verdict::kAccepted:
        return kExitOk;
    case Verdict::kNoVerdict:
        break;
    }
    return kExitNoVerdict;
}

std::string VerdictText(const Validation &validation) {
    switch (validation.verdict) {
    case Verdict::kNoKey:
        return "no key is stored";
    case Verdict::kRejected:
        return "rejected by the server";
    case Verdict::kAccepted:
        return "accepted by the server";
    case Verdict::kNoVerdict:
        break;
    }
    return "no verdict from the server, so the key counts as valid: " + DescribeErrorCode(validation.code);
}

// Validates before printing, so the lines appear together once the server has answered or failed
// to. A missing key is still reported on stdout as a normal status line, but the exit status tells
// it apart.
int KeyStatus(const kova::Settings &settings) {
    kova::ScopedKeyBuffer key;
    const Validation validation = Validate(key.data);
    PrintLine("key file: " + settings.keyFile);
    PrintLine("server:   " + ApiHost(settings));
    if (validation.verdict == Verdict::kNoKey) {
        PrintLine("key:      none stored");
        NoteIfUnprivileged();
        return kExitNoKey;
    }
    PrintLine("key:      stored, " + MaskKey(key.data));
    PrintLine("verdict:  " + VerdictText(validation));
    return ExitFor(validation);
}

// Puts the verdict on stdout, where a script can read it, and the file name and privilege note on
// stderr.
int KeyValidate(const kova::Settings &settings) {
    kova::ScopedKeyBuffer key;
    const Validation validation = Validate(key.data);
    PrintLine(VerdictText(validation));
    if (validation.verdict == Verdict::kNoKey) {
        Report("no key in " + settings.keyFile);
        NoteIfUnprivileged();
    }
    return ExitFor(validation);
}

// Prints the key in full, unlike the status and register handlers, which mask it. With
// registerIfMissing the library is asked to obtain a key when none is stored, so the call may then
// contact the server and write the key file.
int KeyGet(const kova::Settings &settings, bool registerIfMissing) {
    kova::ScopedKeyBuffer key;
    if (KOVACloudServiceGetApiKey(key.data, registerIfMissing ? 1 : 0) == 0) {
        PrintLine(key.data);
        return kExitOk;
    }
    const int code = KOVACloudServiceGetErrorCode();
    // A missing key has an exit status of its own; other failures, including a failed registration
    // with a different code, end as kExitFailed. The hint about --register is left out when it was
    // already given.
    if (code == CLOUD_ERR_NO_KEY) {
        Report("no key is stored in " + settings.keyFile + (registerIfMissing ? "" : "; --register obtains one"));
        NoteIfUnprivileged();
        return kExitNoKey;
    }
    Report(std::string(registerIfMissing ? "no key is stored and registering one failed: " : "cannot read the key: ") +
           DescribeErrorCode(code));
    return kExitFailed;
}

int KeyRegister(const kova::Settings &settings) {
    // What is stored now, so that the report can tell a kept key from a new one.
    kova::ScopedKeyBuffer before;
    // The result is not needed: an empty buffer is taken below to mean that there was no earlier
    // key. This read has to come before the registration, which can replace the stored key.
    KOVACloudServiceGetApiKey(before.data, 0);
    kova::ScopedKeyBuffer key;
    const int result = KOVACloudServiceRegisterApiKey(key.data);
    const int code = KOVACloudServiceGetErrorCode();
    if (result == 0) {
        // The library returns 0 both for a kept key and for a new one, so the two are told apart
        // by comparing the text before and after.
        if (before.data[0] != '\0' && std::strcmp(before.data, key.data) == 0) {
            PrintLine("kept the stored key, which the server does not reject: " + MaskKey(key.data));
        } else {
            PrintLine("registered a new key, stored in " + settings.keyFile + ": " + MaskKey(key.data));
        }
        return kExitOk;
    }
    // This case is reported separately because the server has already issued a key by then; a
    // plain "registration failed" would hide that.
    if (code == CLOUD_ERR_KEY_STORE) {
        Report("the server issued a key, but it could not be stored in " + settings.keyFile + ": " +
               DescribeErrorCode(code));
    } else {
        Report("registration failed: " + DescribeErrorCode(code));
    }
    return kExitFailed;
}

// Judges the removal by whether a key can be read before and after it, not by a result of the
// removal call. A key that is gone, or was never there, counts as success. A key that is still
// there is either kept on purpose, which is also success, or could not be removed.
int KeyRemove(const kova::Settings &settings, bool force) {
    kova::ScopedKeyBuffer before;
    const bool hadKey = KOVACloudServiceGetApiKey(before.data, 0) == 0;
    KOVACloudServiceRemoveApiKey(force ? 1 : 0);
    // Without --force, the code is what the removal's own validation left.
    const int code = KOVACloudServiceGetErrorCode();
    kova::ScopedKeyBuffer after;
    // Reading the key again may replace the library's error code, so this has to stay after the
    // code is saved.
    const bool hasKey = KOVACloudServiceGetApiKey(after.data, 0) == 0;
    if (!hasKey) {
        PrintLine(hadKey ? "removed the stored key" : "no key was stored");
        if (!hadKey) {
            NoteIfUnprivileged();
        }
        return kExitOk;
    }
    // Without force, a key is meant to go only when it is missing or rejected. Any other code
    // explains why it stayed: CLOUD_ERR_NONE is shown as accepted, and a code such as one for an
    // unreachable server is shown as no verdict. With force there is no such excuse, so a key
    // still present falls through to the failure below.
    if (!force && code != CLOUD_ERR_NO_KEY && code != CLOUD_ERR_KEY_REJECTED) {
        PrintLine("kept the key: " +
                  VerdictText({code == CLOUD_ERR_NONE ? Verdict::kAccepted : Verdict::kNoVerdict, code}) +
                  "; --force removes it all the same");
        return kExitOk;
    }
    Report("the key could not be removed from " + settings.keyFile + " (--verbose shows the library's reason)");
    return kExitFailed;
}

// ---------------------------------------------------------------------------
// token, md5

int TokenGenerate(const std::string &text) {
    char token[kova::kTokenBufferSize] = {};
    if (KOVACloudServiceHovtokenGenerateToken(text.c_str(), token, sizeof(token)) != 0) {
        Report("cannot derive the token (--verbose shows the library's reason)");
        return kExitFailed;
    }
    PrintLine(token);
    return kExitOk;
}

// Obtains the serial number and its token in one library call, so the two printed lines belong
// together.
int TokenDevice() {
    char serial[kDeviceTextSize] = {};
    char token[kDeviceTextSize] = {};
    if (KOVACloudServiceHovtokenGetToken(serial, sizeof(serial), token, sizeof(token)) != 0) {
        Report("cannot read the device's serial number (--verbose shows the library's reason)");
        return kExitFailed;
    }
    PrintLine(std::string("serial: ") + serial);
    PrintLine(std::string("token:  ") + token);
    return kExitOk;
}

int TokenVerify(const std::string &text, const std::string &token) {
    // Only a result of 1 is a match. Any other value, an error included, is reported as a mismatch
    // with status 6.
    if (KOVACloudServiceHovtokenVerifyToken(text.c_str(), token.c_str()) == 1) {
        PrintLine("match: the token belongs to the string");
        return kExitOk;
    }
    PrintLine("no match: the token does not belong to the string");
    return kExitMismatch;
}

// hexLength must not be negative, since the cast to size_t would turn it into a huge size; the
// command line limits it to 0 to 128. The extra byte holds the terminating zero: length 128 needs
// 129 bytes, and length 0 needs one and prints an empty line.
int Md5(const std::string &text, int hexLength) {
    std::vector<char> digest(static_cast<size_t>(hexLength) + 1, '\0');
    if (GetMd5String(text.c_str(), digest.data(), static_cast<int>(digest.size()), hexLength) != 0) {
        Report("the digest failed (--verbose shows the library's reason)");
        return kExitFailed;
    }
    PrintLine(digest.data());
    return kExitOk;
}

// ---------------------------------------------------------------------------
// crypt

struct CryptOptions {
    std::string passCounts = "0";
    std::string keySeed;
    std::string ivSeed;
    bool hex = false;
};

// Reads all of stdin, but never more than limit + 1 bytes; nullopt (with a
// message) when the read fails.
std::optional<std::string> ReadInput(size_t limit) {
    std::string data;
    char chunk[4096];
    // Reading one byte past the limit lets the caller tell input of exactly limit bytes from input
    // that is too long. For limit 1023 the first request is for 1024 bytes. While the loop runs at
    // least one byte is still wanted, so n == 0 means the end of input or an error and not an
    // empty request.
    while (data.size() <= limit) {
        const size_t n = std::fread(chunk, 1, std::min(sizeof(chunk), limit + 1 - data.size()), stdin);
        data.append(chunk, n);
        if (n == 0) {
            break;
        }
    }
    // fread returns 0 both at the end of input and on an error; ferror separates them.
    if (std::ferror(stdin)) {
        Report(std::string("cannot read stdin: ") + std::strerror(errno));
        return std::nullopt;
    }
    return data;
}

// Runs the cipher in place: the one buffer holds the input, then the result. With --hex only the
// ciphertext side is text, so encrypt converts its output and decrypt its input, while the
// plaintext side stays raw bytes in both directions.
int Crypt(const CryptOptions &options, bool encrypt) {
    const int passCounts = static_cast<int>(IntegerOf(options.passCounts));
    const int keySeed = kovacloud::SeedFromInteger(IntegerOf(options.keySeed));
    const int ivSeed = kovacloud::SeedFromInteger(IntegerOf(options.ivSeed));
    const size_t limit = encrypt ? kMaxEncryptLength : kMaxDecryptLength;

    const std::string tooLong = "the input is longer than " + std::to_string(limit) +
                                " bytes, the most the cipher takes to " + (encrypt ? "encrypt" : "decrypt");
    // Hex input may carry white space and a line end; allow room for it.
    const size_t readLimit = !encrypt && options.hex ? 8 * limit : limit;
    const std::optional<std::string> input = ReadInput(readLimit);
    if (!input) {
        return kExitFailed;
    }
    if (input->size() > readLimit) {
        Report(tooLong);
        return kExitUsage;
    }
    std::vector<unsigned char> data(input->begin(), input->end());
    if (!encrypt && options.hex) {
        std::optional<std::vector<unsigned char>> bytes = kovacloud::FromHex(*input);
        if (!bytes) {
            Report("the input is not hexadecimal text (pairs of digits 0-9, a-f)");
            return kExitUsage;
        }
        // The first length check counted characters, not bytes: 8192 digits with no white space
        // pass it and decode to 4096 bytes, so the decoded size is checked as well.
        if (bytes->size() > limit) {
            Report(tooLong);
            return kExitUsage;
        }
        data = std::move(*bytes);
    }
    // Taken before the resize below, after which data.size() no longer tells how much is input.
    const size_t length = data.size();
    // Room for the padded result and the zero byte after it.
    data.resize(kCipherBlock * (length / kCipherBlock + 1) + 1, 0);
    const int produced = KOVACloudServiceDataCrypto(data.data(), static_cast<int>(length), passCounts, keySeed,
                                                    ivSeed, encrypt ? 0 : 1);
    // Has to come before the casts to size_t below, which would turn a negative result into a huge
    // length.
    if (produced < 0) {
        Report("the cipher refused the input");
        return kExitFailed;
    }
    // Raw output goes out by count, with no newline, because it may contain zero bytes and an
    // extra byte would alter it.
    if (encrypt && options.hex) {
        PrintLine(kovacloud::ToHex(data.data(), static_cast<size_t>(produced)));
    } else if (std::fwrite(data.data(), 1, static_cast<size_t>(produced), stdout) != static_cast<size_t>(produced)) {
        Report(std::string("cannot write stdout: ") + std::strerror(errno));
        return kExitFailed;
    }
    return kExitOk;
}

// ---------------------------------------------------------------------------
// event

int Event(int handle) {
    KOVACloudServiceActionHandler(handle);
    // One unsigned comparison selects handles 1 and 2, which become 0 and 1. Handle 0 wraps round
    // to 4294967295 and negative handles also become large, so they are turned away along with 3
    // and above. The error code is not read for those handles, as no verdict is expected from
    // them.
    if (static_cast<unsigned int>(handle) - 1U > 1U) {
        PrintLine("handle " + std::to_string(handle) + ": no action for this handle, only traced in the log");
        return kExitOk;
    }
    const int code = KOVACloudServiceGetErrorCode();
    if (code == CLOUD_ERR_NONE) {
        PrintLine("the stored key is valid: the device stays signed in");
        return kExitOk;
    }
    // Only a missing or rejected key leads to a sign-out; with any other error the device stays
    // signed in and the status is 5.
    if (code != CLOUD_ERR_NO_KEY && code != CLOUD_ERR_KEY_REJECTED) {
        PrintLine("no verdict from the server, so the device stays signed in: " + DescribeErrorCode(code));
        return kExitNoVerdict;
    }
    kova::ScopedKeyBuffer key;
    // A key that can still be read shows that the sign-out did not finish. The second argument 0
    // keeps this check from registering a new key.
    if (KOVACloudServiceGetApiKey(key.data, 0) == 0) {
        Report(std::string(code == CLOUD_ERR_KEY_REJECTED ? "the server rejected the key" : "no key was readable") +
               ", but the sign-out did not complete: the account tool could not be run and the key stays "
               "(--verbose shows the library's reason)");
        return kExitFailed;
    }
    PrintLine(std::string(code == CLOUD_ERR_KEY_REJECTED ? "the server rejected the key" : "no key is stored") +
              ": the device was signed out and the key removed");
    if (code == CLOUD_ERR_NO_KEY) {
        NoteIfUnprivileged();
    }
    return kExitOk;
}

// ---------------------------------------------------------------------------
// send

struct SendOptions {
    std::string host;
    std::string path = "api.php";
    bool device = false;
    std::vector<std::string> pairs;
};

// Lets unique_ptr release the hash through the library's own function on every return path of
// Send.
struct HashFree {
    void operator()(SzHash *hash) const { HLIBCSzHashFree(hash); }
};

// The device's identity as the library sends it.
bool AddDeviceParameters(const kova::Settings &settings, std::vector<std::pair<std::string, std::string>> &params) {
    // The values are collected in local buffers first and added to params after all the reads have
    // succeeded, so a failure leaves params as it was.
    char serial[kDeviceTextSize] = {};
    char token[kDeviceTextSize] = {};
    char mac[kDeviceTextSize] = {};
    char model[kDeviceTextSize] = {};
    if (KOVACloudServiceHovtokenGetToken(serial, sizeof(serial), token, sizeof(token)) != 0) {
        Report("cannot read the device's serial number");
        return false;
    }
    if (KOVAHovinfoCloudServiceGetMacAddress(mac, sizeof(mac)) < 0) {
        Report("cannot read the device's MAC address");
        return false;
    }
    // The model must be present and not empty. The test differs from the one for the MAC address,
    // where only a negative result is a failure.
    if (HLIBCFileGetKeyValue(settings.modelConfigFile.c_str(), kModelEntry, model, sizeof(model), 0) <= 0 ||
        model[0] == '\0') {
        Report("cannot read the model name (" + std::string(kModelEntry) + " in " + settings.modelConfigFile + ")");
        return false;
    }
    params.emplace_back("serial", serial);
    params.emplace_back("token", token);
    params.emplace_back("mac", mac);
    params.emplace_back("model", model);
    return true;
}

// Merges device values with command-line pairs, checks the form, copies it into the library's hash
// and sends it. The checks come first so that an incomplete form is reported as bad usage without
// a connection being tried.
int Send(const kova::Settings &settings, const SendOptions &options, bool verbose) {
    std::vector<std::pair<std::string, std::string>> params;
    if (options.device && !AddDeviceParameters(settings, params)) {
        return kExitFailed;
    }
    for (const std::string &pair : options.pairs) {
        // Splits at the first equals sign, so "key=a=b" gives the name "key" and the value "a=b".
        // The check on the option has already refused a pair with no equals sign or with an empty
        // name.
        const size_t equals = pair.find('=');
        std::string name = pair.substr(0, equals);
        std::string value = pair.substr(equals + 1);
        // A pair given on the command line takes the place of a device value.
        bool replaced = false;
        // Earlier command-line pairs are in params too, so a repeated name keeps its first place
        // but takes the last value: "a=1 a=2" sends a=2.
        for (auto &param : params) {
            if (param.first == name) {
                param.second = value;
                replaced = true;
            }
        }
        if (!replaced) {
            params.emplace_back(std::move(name), std::move(value));
        }
    }
    std::string missing;
    for (const char *required : {"action", "serial", "token", "model", "mac"}) {
        bool present = false;
        for (const auto &param : params) {
            // An empty value counts as missing. With --device, "mac=" first replaces the device's
            // address by an empty string and is then listed here as lacking.
            present = present || (param.first == required && !param.second.empty());
        }
        if (!present) {
            missing += missing.empty() ? required : std::string(", ") + required;
        }
    }
    if (!missing.empty()) {
        Report("the request lacks " + missing +
               ": the transport sends only forms with action, serial, token, model and mac (--device adds all "
               "but action)");
        return kExitUsage;
    }

    std::unique_ptr<SzHash, HashFree> hash(HLIBCSzHashAlloc(kHostSize));
    if (!hash) {
        Report("cannot allocate the parameter hash");
        return kExitFailed;
    }
    for (const auto &[name, value] : params) {
        // The setter takes the address of the handle and so can change the pointer. Ownership
        // leaves the unique_ptr for the call, and whatever pointer results is put back before the
        // result is tested, so the failure path frees the right one.
        SzHash *handle = hash.release();
        const int stored = HLIBCSzHashSetValue(&handle, name.c_str(), value.c_str());
        hash.reset(handle);
        if (stored != 0) {
            Report("cannot store the parameter " + name);
            return kExitFailed;
        }
    }
    // A named string, because the request holds plain pointers into it, into options and into the
    // hash; all of them have to live until the send returns.
    const std::string host = options.host.empty() ? ApiHost(settings) : options.host;
    CloudHttpsRequest request{};
    request.szHost = host.c_str();
    request.szPath = options.path.c_str();
    request.pParams = hash.get();
    request.isVerbose = verbose ? 1 : 0;
    CloudHttpsResponse response{};
    const int sent = KOVACloudServiceHttpsRequestSend(&request, &response);
    if (sent != 0) {
        // The response is released after a failed send too, in case it was partly filled.
        KOVACloudServiceHttpsResponseFree(&response);
        Report("the request to https://" + host + "/" + options.path +
               " did not complete (no connection, TLS verification failed, a time-out, or a form too long; "
               "--verbose shows libcurl's trace)");
        return kExitFailed;
    }
    const long status = response.httpStatus;
    PrintLine("status: " + std::to_string(status));
    if (response.szBody != nullptr) {
        PrintLine(response.szBody);
    }
    KOVACloudServiceHttpsResponseFree(&response);
    // The body has been printed by now, so an error answer from the server can still be read on
    // stdout. Any status but 200 then ends as kExitFailed.
    if (status != kStatusOk) {
        Report("the server answered with HTTP status " + std::to_string(status));
        return kExitFailed;
    }
    return kExitOk;
}

// ---------------------------------------------------------------------------
// Command line

struct GlobalOptions {
    std::string root;
    std::string caFile;
    bool verbose = false;
};

// Starts from the library's default settings and replaces only what the options name. The root
// does not affect caFile, so a sandbox still uses the default authorities unless --cacert is
// given.
kova::Settings SettingsFrom(const GlobalOptions &options) {
    kova::Settings settings;
    if (!options.root.empty()) {
        const std::string root = std::filesystem::absolute(options.root).lexically_normal().string();
        // Normalizing keeps a trailing slash, which is cut here so that "/srv/image/" gives
        // "/srv/image/etc/...". A root of "/" is left as it is and gives "//etc/...", which Linux
        // resolves like "/etc/...".
        const std::string base = root.size() > 1 && root.back() == '/' ? root.substr(0, root.size() - 1) : root;
        settings.keyFile = base + "/etc/application_key.conf";
        settings.hostConfigFile = base + "/etc/kovainfo.conf";
        settings.modelConfigFile = base + "/etc.defaults/kovainfo.conf";
        settings.accountTool = base + "/usr/kova/bin/veviredar";
    }
    if (!options.caFile.empty()) {
        settings.caFile = std::filesystem::absolute(options.caFile).lexically_normal().string();
    }
    return settings;
}

// The subcommand the parse reached, for instance "kovacloud key".
const CLI::App *DeepestParsed(const CLI::App *app) {
    for (;;) {
        // Without a filter, CLI11 returns just the subcommands that were parsed, so the walk ends
        // at the last one that was recognized.
        const auto parsed = app->get_subcommands();
        if (parsed.empty()) {
            return app;
        }
        app = parsed.front();
    }
}

// Walks from the subcommand up to the program and puts each name in front, giving for instance
// "kovacloud key get".
std::string CommandPath(const CLI::App *app) {
    std::string command = app->get_name();
    for (const CLI::App *parent = app->get_parent(); parent != nullptr; parent = parent->get_parent()) {
        command = parent->get_name() + " " + command;
    }
    return command;
}

std::string FailureMessage(const CLI::App *app, const CLI::Error &error) {
    const CLI::App *reached = DeepestParsed(app);
    const std::string command = CommandPath(reached);
    std::string text = error.what();
    const std::vector<std::string> left = app->remaining();
    // CLI11 reports a word that names no subcommand as a missing subcommand.
    if (error.get_name() == "RequiredError" && reached->get_require_subcommand_min() > 0) {
        std::string names;
        // The filter that accepts everything makes CLI11 return all defined subcommands and not
        // just the parsed ones. A bare "kovacloud" thus lists key, token, md5, crypt, event and
        // send.
        for (const CLI::App *sub : reached->get_subcommands([](const CLI::App *) { return true; })) {
            names += (names.empty() ? "" : ", ") + sub->get_name();
        }
        text = left.empty() ? "'" + command + "' needs a subcommand: " + names
                            : "unknown subcommand '" + left.front() + "' for '" + command + "'; choose one of: " + names;
    }
    return "kovacloud: " + text + "\nRun '" + command + " --help' for the usage.\n";
}

int Main(int argc, char **argv) {
    CLI::App app{"Shows and drives the appliance's cloud API key, device token, data cipher, digest and transport.",
                 "kovacloud"};
    app.footer(kFooter);
    // Lets an option of a parent be given after the subcommand, as in "key status --verbose".
    // Subcommands inherit this, the footer and the failure message when they are created, so these
    // calls have to precede add_subcommand.
    app.fallthrough();
    app.failure_message(FailureMessage);
    app.require_subcommand(1);

    GlobalOptions global;
    // The path is checked during parsing, so a directory that does not exist ends as bad usage
    // before the library is touched. The empty description keeps the check's label out of the
    // help.
    app.add_option("--root", global.root,
                   "work on the appliance image or sandbox at DIR: the key file DIR/etc/application_key.conf, the "
                   "configuration DIR/etc/kovainfo.conf and DIR/etc.defaults/kovainfo.conf, the account tool "
                   "DIR/usr/kova/bin/veviredar")
        ->type_name("DIR")
        ->check(CLI::Validator(CLI::ExistingDirectory).description(""));
    app.add_option("--cacert", global.caFile, "trust the certificate authorities in FILE (PEM) instead of the system's")
        ->type_name("FILE")
        ->check(CLI::Validator(CLI::ExistingFile).description(""));
    app.add_flag("-v,--verbose", global.verbose,
                 "echo the library's log lines to stderr (send: also libcurl's trace)");

    // Filled by the callback of the chosen subcommand and called after parsing, when logging and
    // settings are in place. The stored lambdas refer to locals of Main, which is sound because
    // run is called before Main returns.
    std::function<int(const kova::Settings &)> run;

    CLI::App *key = app.add_subcommand("key", "the stored API key")->require_subcommand(1);
    key->add_subcommand("status", "whether a key is stored (shown masked) and the server's verdict on it")
        ->callback([&] { run = KeyStatus; });
    bool registerIfMissing = false;
    CLI::App *keyGet = key->add_subcommand("get", "print the stored key (the only command that prints it)");
    keyGet->add_flag("--register", registerIfMissing, "register a key when none is stored");
    keyGet->callback([&] { run = [&](const kova::Settings &s) { return KeyGet(s, registerIfMissing); }; });
    key->add_subcommand("validate", "ask the server whether the stored key is valid")->callback([&] {
        run = KeyValidate;
    });
    key->add_subcommand("register", "keep a key the server does not reject, else obtain and store a new one")
        ->callback([&] { run = KeyRegister; });
    bool force = false;
    CLI::App *keyRemove =
        key->add_subcommand("remove", "remove the stored key when the server rejects it (or always, --force)");
    keyRemove->add_flag("--force", force, "remove without asking the server");
    keyRemove->callback([&] { run = [&](const kova::Settings &s) { return KeyRemove(s, force); }; });

    CLI::App *token = app.add_subcommand("token", "the device token")->require_subcommand(1);
    // Shared by generate and verify; require_subcommand(1) lets just one of them be chosen per
    // run.
    std::string tokenText;
    CLI::App *tokenGenerate = token->add_subcommand("generate", "print the device token of STRING");
    tokenGenerate->add_option("string", tokenText, "the text, in practice a serial number")
        ->type_name("STRING")
        ->required();
    tokenGenerate->callback([&] { run = [&](const kova::Settings &) { return TokenGenerate(tokenText); }; });
    token->add_subcommand("device", "print the device's serial number and its token")->callback([&] {
        run = [](const kova::Settings &) { return TokenDevice(); };
    });
    std::string verifyToken;
    CLI::App *tokenVerify = token->add_subcommand("verify", "tell whether TOKEN is the token of STRING");
    tokenVerify->add_option("string", tokenText, "the text")->type_name("STRING")->required();
    tokenVerify->add_option("token", verifyToken, "the token to check")->type_name("TOKEN")->required();
    tokenVerify->callback([&] { run = [&](const kova::Settings &) { return TokenVerify(tokenText, verifyToken); }; });

    std::string md5Text;
    std::string md5Length = "32";
    CLI::App *md5 = app.add_subcommand("md5", "print the lowercase MD5 hex digest of STRING, cut to LENGTH digits");
    md5->add_option("string", md5Text, "the text")->type_name("STRING")->required();
    md5->add_option("length", md5Length, "hex digits, 0 to 128 (past 32 they are 0); default 32")
        ->type_name("LENGTH")
        ->check(IntegerIn(0, kMaxHexLength));
    md5->callback([&] {
        run = [&](const kova::Settings &) { return Md5(md5Text, static_cast<int>(IntegerOf(md5Length))); };
    });

    CryptOptions crypt;
    CLI::App *cryptApp =
        app.add_subcommand("crypt", "AES-128-CBC of stdin to stdout, key and IV derived from seeds")
            ->require_subcommand(1);
    // These options belong to crypt itself, so encrypt and decrypt share them; fallthrough allows
    // them after either word.
    cryptApp->add_option("--pass-counts", crypt.passCounts,
                         "bits 0-3: extra key passes, bits 4-7: extra IV passes; default 0")
        ->type_name("BYTE")
        ->check(IntegerIn(0, 255));
    // The range joins the signed and unsigned readings of 32 bits, from -2147483648 to 4294967295.
    // It is wider than int, which is why Crypt passes the value through SeedFromInteger and does
    // not cast it.
    cryptApp->add_option("--key-seed", crypt.keySeed, "32-bit seed of the key, signed or unsigned, decimal or 0x hex")
        ->type_name("SEED")
        ->required()
        ->check(IntegerIn(-2147483648LL, 4294967295LL));
    cryptApp->add_option("--iv-seed", crypt.ivSeed, "32-bit seed of the IV, signed or unsigned, decimal or 0x hex")
        ->type_name("SEED")
        ->required()
        ->check(IntegerIn(-2147483648LL, 4294967295LL));
    cryptApp->add_flag("--hex", crypt.hex, "the ciphertext side is hex text: encrypt writes it, decrypt reads it");
    cryptApp->add_subcommand("encrypt", "encrypt stdin (at most 1023 bytes); seeds and --hex: see 'kovacloud crypt --help'")->callback([&] {
        run = [&](const kova::Settings &) { return Crypt(crypt, true); };
    });
    cryptApp->add_subcommand("decrypt", "decrypt stdin (at most 1024 bytes); seeds and --hex: see 'kovacloud crypt --help'")->callback([&] {
        run = [&](const kova::Settings &) { return Crypt(crypt, false); };
    });

    std::string handle;
    CLI::App *event = app.add_subcommand(
        "event", "run the action handler: handles 1 and 2 sign the device out when its key is missing or rejected");
    event->add_option("handle", handle, "the event number")
        ->type_name("HANDLE")
        ->required()
        ->check(IntegerIn(-2147483648LL, 2147483647LL));
    event->callback([&] { run = [&](const kova::Settings &) { return Event(static_cast<int>(IntegerOf(handle))); }; });

    SendOptions send;
    CLI::App *sendApp = app.add_subcommand(
        "send", "post one form to https://HOST/PATH and print the HTTP status and the body");
    sendApp->add_option("--host", send.host, "the host (and :port); default: the one the library would use")
        ->type_name("HOST");
    sendApp->add_option("--path", send.path, "the path without a leading slash; default api.php")->type_name("PATH");
    sendApp->add_flag("--device", send.device, "add the device's serial, token, mac and model");
    sendApp
        ->add_option("param", send.pairs, "form parameters, for instance action=validate key=...; they take the place of --device values")
        ->type_name("NAME=VALUE")
        ->check(CLI::Validator(
            [](std::string &pair) -> std::string {
                const size_t equals = pair.find('=');
                // "=x" is refused for its empty name, while "x=" is accepted as an empty value. An
                // empty result tells CLI11 that the text is valid.
                if (equals == std::string::npos || equals == 0) {
                    return "'" + pair + "' is not NAME=VALUE";
                }
                return {};
            },
            ""));
    sendApp->callback([&] {
        run = [&](const kova::Settings &s) { return Send(s, send, global.verbose); };
    });

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &error) {
        // A request for help also arrives as a ParseError, for which exit prints the help and
        // returns 0. CLI11's other codes are all folded into the documented status 2.
        return app.exit(error) == 0 ? kExitOk : kExitUsage;
    }
    if (!run) {
        std::fputs(app.help().c_str(), stderr);
        return kExitUsage;
    }
    if (global.verbose) {
        // LOG_PERROR echoes each line to stderr; the library masks keys itself.
        openlog("kovacloud", LOG_PERROR, LOG_USER);
    }
    const kova::Settings settings = SettingsFrom(global);
    // Has to precede run, since the handlers call library functions that take no settings
    // argument. The same object goes to the handler for its messages.
    kova::SetSettings(settings);
    const int status = run(settings);
    std::fflush(stdout);
    return status;
}

}  // namespace

// Turns exceptions that leave Main, for example from a file-system call or an allocation, into a
// message and status 1 in place of an abort. Parse errors do not get this far, as Main handles
// them itself.
int main(int argc, char **argv) {
    try {
        return Main(argc, argv);
    } catch (const std::exception &error) {
        Report(std::string("unexpected failure: ") + error.what());
        return kExitFailed;
    }
}
