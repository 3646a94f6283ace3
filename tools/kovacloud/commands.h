// SPDX-License-Identifier: MIT
// The kovacloud commands, one function each, and the functions by which each command file declares its
// subcommands; main.cpp holds the global options and the parse.
#ifndef KOVA_TOOLS_KOVACLOUD_COMMANDS_H
#define KOVA_TOOLS_KOVACLOUD_COMMANDS_H

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

#include "command_line.h"
#include "common.h"

namespace kovacloud {

// Each adds its subcommands to app; the one that the parse reaches sets run.
void AddKeyCommands(CLI::App &app, Command &run);
void AddLocalCommands(CLI::App &app, Command &run);
void AddEventCommand(CLI::App &app, Command &run);
void AddSendCommand(CLI::App &app, Command &run);
void AddDoctorCommand(CLI::App &app, Command &run);

// key (key_commands.cpp)
int KeyStatus(const Context &context, bool json);
int KeyValidate(const Context &context, int timeoutSeconds);
int KeyGet(const Context &context, bool registerIfMissing);
int KeyRegister(const Context &context);
int KeyRemove(const Context &context, bool force);

// token, md5, crypt (local_commands.cpp): no key file, no server.
int TokenGenerate(const std::string &text);
int TokenDevice(const Context &context, bool json);
int TokenVerify(const std::string &text, const std::string &token);
int Md5(const std::string &text, int hexLength);
struct CryptOptions {
    std::string passCounts = "0";
    std::string keySeed;
    std::string ivSeed;
    bool hex = false;
};
int Crypt(const CryptOptions &options, bool encrypt);

// event (event_command.cpp)
int Event(const Context &context, int handle);

// send (send_command.cpp)
struct SendOptions {
    std::string host;
    std::string path = "api.php";
    bool device = false;
    std::string paramsFrom;  // a file of NAME=VALUE lines, "-" for stdin
    std::vector<std::string> pairs;
    bool json = false;
};
int Send(const Context &context, const SendOptions &options);

// doctor (doctor.cpp)
int Doctor(const Context &context, bool json, int timeoutSeconds);

}  // namespace kovacloud

#endif  // KOVA_TOOLS_KOVACLOUD_COMMANDS_H
