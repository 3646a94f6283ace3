// SPDX-License-Identifier: MIT
// kovacloud token, md5 and crypt: the library's device token, digest and cipher, with no key file and no server.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "cli_text.h"
#include "commands.h"
#include "device_identity.h"
#include "hovtoken.h"
#include "kovacloudservice.h"

namespace kovacloud {
namespace {

// Puts the library's token, digest and cipher functions behind subcommands. AddLocalCommands
// declares them, and the callback of the parsed one stores a closure in run, which the program
// calls after the parse, once the settings are in place. The closure passes the options, held in
// one shared structure, to a handler that calls the library, prints the result and returns the
// exit status. Ranges are checked at the parse, so handlers convert numbers without testing them
// again. Crypt has the longest path: it reads stdin through ReadInput, decodes hex if asked, and
// runs the cipher in place in one buffer.
constexpr size_t kMaxEncryptLength = 1023;
// A plaintext of 1023 bytes pads to 64 blocks of 16, which is 1024 bytes, so the longest result of
// encrypt still fits the limit of decrypt.
constexpr size_t kMaxDecryptLength = 1024;
constexpr size_t kCipherBlock = 16;

// Reads all of stdin, but never more than limit + 1 bytes; nullopt (with a
// message) when the read fails.
std::optional<std::string> ReadInput(size_t limit) {
    // The one byte past limit is how the caller tells input that is too long from input that just
    // fits: a size of limit + 1 means more than limit was there.
    std::string data;
    char chunk[4096];
    while (data.size() <= limit) {
        // The loop condition keeps data.size() at or below limit, so the subtraction gives at
        // least 1 and cannot wrap. With limit 8192 the requests are 4096, 4096 and then 1 byte.
        const size_t n = std::fread(chunk, 1, std::min(sizeof(chunk), limit + 1 - data.size()), stdin);
        data.append(chunk, n);
        if (n == 0) {
            break;
        }
    }
    // A zero count ends the loop both at end of input and on an error; ferror tells them apart, so
    // a broken read is not taken for a short input.
    if (std::ferror(stdin)) {
        Report(std::string("cannot read stdin: ") + std::strerror(errno));
        return std::nullopt;
    }
    return data;
}

}  // namespace

int TokenGenerate(const std::string &text) {
    char token[kova::kTokenBufferSize] = {};
    if (KOVACloudServiceHovtokenGenerateToken(text.c_str(), token, sizeof(token)) != 0) {
        Report("cannot derive the token (--verbose shows the library's reason)");
        return kExitFailed;
    }
    PrintLine(token);
    return kExitOk;
}

int TokenDevice(const Context &context, bool json) {
    // Both buffers start zeroed and the library is told their sizes; they are read as C strings
    // only after it returns 0.
    char serial[kova::kDeviceFieldSize] = {};
    char token[kova::kDeviceFieldSize] = {};
    if (KOVACloudServiceHovtokenGetToken(serial, sizeof(serial), token, sizeof(token)) != 0) {
        Report(
            "cannot read the device's serial number: the platform's HLIBGetSerialNumber failed "
            "(--verbose shows the library's reason); " +
            std::string(kDoctorHint));
        return kExitFailed;
    }
    // JSON is tested before quiet, so --json together with --quiet still prints the whole object.
    if (json) {
        Json::Value out(Json::objectValue);
        out["serial"] = serial;
        out["token"] = token;
        PrintJson(out);
    } else if (context.options.quiet) {
        PrintLine(token);
    } else {
        PrintLine(std::string("serial: ") + serial);
        PrintLine(std::string("token:  ") + token);
    }
    return kExitOk;
}

int TokenVerify(const std::string &text, const std::string &token) {
    // A return of exactly 1 counts as a match. Whatever else the library returns ends as
    // kExitMismatch, not as kExitFailed.
    if (KOVACloudServiceHovtokenVerifyToken(text.c_str(), token.c_str()) == 1) {
        PrintLine("match: the token belongs to the string");
        return kExitOk;
    }
    PrintLine("no match: the token does not belong to the string");
    return kExitMismatch;
}

int Md5(const std::string &text, int hexLength) {
    // One byte more than the digits, for the terminator: 32 digits need 33 bytes. A length of 0
    // still gives a one-byte buffer that holds an empty string.
    std::vector<char> digest(static_cast<size_t>(hexLength) + 1, '\0');
    if (GetMd5String(text.c_str(), digest.data(), static_cast<int>(digest.size()), hexLength) != 0) {
        Report("the digest failed (--verbose shows the library's reason)");
        return kExitFailed;
    }
    PrintLine(digest.data());
    return kExitOk;
}

// Encrypts or decrypts stdin to stdout. Input that is too long or is not hex returns kExitUsage; a
// failed read, cipher call or write returns kExitFailed. Nothing is written to stdout before the
// cipher has succeeded.
int Crypt(const CryptOptions &options, bool encrypt) {
    const int passCounts = static_cast<int>(IntegerOf(options.passCounts));
    // The seeds arrive as text that the parse has limited to -2147483648 up to 4294967295. That
    // range is wider than an int, so the value goes through SeedFromInteger instead of a plain
    // cast.
    const int keySeed = SeedFromInteger(IntegerOf(options.keySeed));
    const int ivSeed = SeedFromInteger(IntegerOf(options.ivSeed));
    const size_t limit = encrypt ? kMaxEncryptLength : kMaxDecryptLength;

    const std::string tooLong = "the input is longer than " + std::to_string(limit) +
                                " bytes, the most the cipher takes to " + (encrypt ? "encrypt" : "decrypt");
    // Hex input may carry white space and a line end; allow room for it.
    const size_t readLimit = !encrypt && options.hex ? 8 * limit : limit;
    // For hex, 1024 bytes take 2048 digits, and the read limit of 8 * 1024 = 8192 characters
    // leaves 6144 for white space. This bounds the reading alone; the cipher's own limit is tested
    // again on the decoded bytes.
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
        std::optional<std::vector<unsigned char>> bytes = FromHex(*input);
        if (!bytes) {
            Report("the input is not hexadecimal text (pairs of digits 0-9, a-f)");
            return kExitUsage;
        }
        // Needed besides the first length test: 4096 digits without spaces pass the read limit but
        // decode to 2048 bytes, twice what decrypt takes.
        if (bytes->size() > limit) {
            Report(tooLong);
            return kExitUsage;
        }
        data = std::move(*bytes);
    }
    // Taken before the resize, because the cipher must get the length of the input and not that of
    // the enlarged buffer. An input of 16 bytes grows to 16 * (1 + 1) + 1 = 33, one of 1023 to
    // 1025, and an empty one to 17.
    const size_t length = data.size();
    // Room for the padded result and the zero byte after it.
    data.resize(kCipherBlock * (length / kCipherBlock + 1) + 1, 0);
    // The result replaces the input in data. Its length is the return value, which can differ from
    // length because of the padding; a negative value means failure.
    const int produced = KOVACloudServiceDataCrypto(data.data(), static_cast<int>(length), passCounts, keySeed,
                                                    ivSeed, encrypt ? 0 : 1);
    if (produced < 0) {
        Report("the cipher refused the input");
        return kExitFailed;
    }
    // Hex applies to the ciphertext side alone, so decrypt writes raw bytes even with --hex. Raw
    // output gets no line end, which would otherwise become part of the data.
    if (encrypt && options.hex) {
        PrintLine(ToHex(data.data(), static_cast<size_t>(produced)));
    } else if (std::fwrite(data.data(), 1, static_cast<size_t>(produced), stdout) !=
               static_cast<size_t>(produced)) {
        Report(std::string("cannot write stdout: ") + std::strerror(errno));
        return kExitFailed;
    }
    return kExitOk;
}

void AddLocalCommands(CLI::App &app, Command &run) {
    constexpr int kMaxHexLength = 128;
    struct Options {
        std::string tokenText;
        std::string verifyToken;
        bool deviceJson = false;
        std::string md5Text;
        std::string md5Length = "32";
        CryptOptions crypt;
    };
    const auto options = std::make_shared<Options>();

    CLI::App *token = app.add_subcommand("token", "the device token")->require_subcommand(1);
    CLI::App *tokenGenerate = token->add_subcommand("generate", "print the device token of STRING");
    tokenGenerate->add_option("string", options->tokenText, "the text, in practice a serial number")
        ->type_name("STRING")
        ->required();
    tokenGenerate->callback(
        [&run, options] { run = [options](const Context &) { return TokenGenerate(options->tokenText); }; });
    CLI::App *tokenDevice = token->add_subcommand("device", "print the device's serial number and its token");
    tokenDevice->add_flag("--json", options->deviceJson, "print one JSON object: serial, token");
    tokenDevice->callback(
        [&run, options] { run = [options](const Context &c) { return TokenDevice(c, options->deviceJson); }; });
    CLI::App *tokenVerify = token->add_subcommand("verify", "tell whether TOKEN is the token of STRING");
    tokenVerify->add_option("string", options->tokenText, "the text")->type_name("STRING")->required();
    tokenVerify->add_option("token", options->verifyToken, "the token to check")->type_name("TOKEN")->required();
    tokenVerify->callback([&run, options] {
        run = [options](const Context &) { return TokenVerify(options->tokenText, options->verifyToken); };
    });

    CLI::App *md5 =
        app.add_subcommand("md5", "print the lowercase MD5 hex digest of STRING, cut to LENGTH digits");
    md5->add_option("string", options->md5Text, "the text")->type_name("STRING")->required();
    md5->add_option("length", options->md5Length, "hex digits, 0 to 128 (past 32 they are 0); default 32")
        ->type_name("LENGTH")
        ->check(IntegerIn(0, kMaxHexLength));
    md5->callback([&run, options] {
        run = [options](const Context &) {
            return Md5(options->md5Text, static_cast<int>(IntegerOf(options->md5Length)));
        };
    });

    CryptOptions &crypt = options->crypt;
    CLI::App *cryptApp =
        app.add_subcommand("crypt",
                           "AES-128-CBC of stdin to stdout, key and IV derived from seeds; a decryption is not "
                           "checked, so wrong seeds give garbage without an error")
            ->require_subcommand(1);
    cryptApp
        ->add_option("--pass-counts", crypt.passCounts,
                     "bits 0-3: extra key passes, bits 4-7: extra IV passes; default 0")
        ->type_name("BYTE")
        ->check(IntegerIn(0, 255));
    cryptApp
        ->add_option("--key-seed", crypt.keySeed, "32-bit seed of the key, signed or unsigned, decimal or 0x hex")
        ->type_name("SEED")
        ->required()
        ->check(IntegerIn(-2147483648LL, 4294967295LL));
    cryptApp->add_option("--iv-seed", crypt.ivSeed, "32-bit seed of the IV, signed or unsigned, decimal or 0x hex")
        ->type_name("SEED")
        ->required()
        ->check(IntegerIn(-2147483648LL, 4294967295LL));
    cryptApp->add_flag("--hex", crypt.hex, "the ciphertext side is hex text: encrypt writes it, decrypt reads it");
    cryptApp->add_subcommand("encrypt", "encrypt stdin (at most 1023 bytes) with the key and IV of the seeds")
        ->callback([&run, options] { run = [options](const Context &) { return Crypt(options->crypt, true); }; });
    cryptApp
        ->add_subcommand(
            "decrypt",
            "decrypt stdin (at most 1024 bytes) with the key and IV of the seeds. Nothing checks the "
            "result, as the library cannot: wrong seeds give other bytes (or none), and the exit status "
            "is 0 all the same")
        ->callback([&run, options] { run = [options](const Context &) { return Crypt(options->crypt, false); }; });
}

}  // namespace kovacloud
