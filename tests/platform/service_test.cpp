// SPDX-License-Identifier: MIT
// Tests of the system stand-in's service control, without systemd and with a stand-in systemctl.
#include <signal.h>
#include <sys/mount.h>

#include <iterator>
#include <string>

#include "platform/platform_test_support.h"

namespace kova::platform_test {
namespace {

using namespace std::chrono_literals;

// Checks the answers of HLIBServiceIsEnabled and HLIBServiceStop with and without a
// /run/systemd/system directory. The first test runs on the real machine and is skipped where that
// directory exists; the others use OnMadeUpMachine, bind a shell script over /usr/bin/systemctl in
// the child and compare one string built from the return values. Both functions must answer -1 to
// each of these names, and the script's log, which must show no call for them, proves that they
// are refused before systemctl is started.
const char *const kBadServiceNames[] = {"", "a b", "a;b", "$(id)", "a/b", "x\n", "name*", "\xc3\xa9"};

TEST(ServiceTest, WithoutSystemdNothingIsEnabledAndNothingStops) {
    if (fs::is_directory("/run/systemd/system")) {
        GTEST_SKIP() << "this machine runs systemd";
    }
    // Without systemd a valid name is simply not enabled, which is the answer 0, whereas a stop
    // that cannot be carried out is an error with a record.
    EXPECT_EQ(HLIBServiceIsEnabled("ssh.service"), 0);
    ClearRecord();
    EXPECT_EQ(HLIBServiceStop("ssh.service", 0), -1);
    ExpectRecord(HLIBC_ERR_NOT_FOUND, "kovasdk.c");

    // A missing or malformed name gives -1 even from the enabled query, which sets it apart from
    // the 0 a valid name gets here.
    EXPECT_EQ(HLIBServiceIsEnabled(nullptr), -1);
    EXPECT_EQ(HLIBServiceStop(nullptr, 0), -1);
    for (const char *name : kBadServiceNames) {
        EXPECT_EQ(HLIBServiceIsEnabled(name), -1) << name;
        EXPECT_EQ(HLIBServiceStop(name, 0), -1) << name;
    }
}

TEST(MadeUpMachineTest, ServicesAreAskedOfSystemctlWhenSystemdRuns) {
    // A bind mount needs an existing target, so the script can only take the place of a systemctl
    // that is installed.
    if (!fs::exists("/usr/bin/systemctl")) {
        GTEST_SKIP() << "no systemctl to stand in for";
    }
    // A stand-in systemctl that logs its arguments and knows two units.
    const std::string fake =
        "#!/bin/sh\n"
        "printf '%s|' \"$@\" >> /run/systemctl.log; echo >> /run/systemctl.log\n"
        "case \"$*\" in\n"
        "  'is-enabled --quiet -- enabled.service') exit 0 ;;\n"
        "  'stop -- ok.service'|'stop --no-block -- ok.service') exit 0 ;;\n"
        "esac\n"
        "exit 3\n";
    auto body = [] {
        if (mount("/run/fake-systemctl", "/usr/bin/systemctl", nullptr, MS_BIND, nullptr) != 0) {
            return std::string("<bind failed>");
        }
        std::string out;
        out += std::to_string(HLIBServiceIsEnabled("enabled.service")) + " ";
        // The characters @ and : are allowed in a unit name, so this one reaches the script, whose
        // exit status 3 reads as not enabled (0) and not as an error.
        out += std::to_string(HLIBServiceIsEnabled("other@x:y.service")) + " ";
        out += std::to_string(HLIBServiceStop("ok.service", 0)) + " ";
        out += std::to_string(HLIBServiceStop("ok.service", 1)) + " ";
        // Cleared here so that the code and file read below come from the failing stop and not
        // from an earlier call.
        ClearRecord();
        out += std::to_string(HLIBServiceStop("failing.service", 0)) + " ";
        out += std::to_string(HLIBCErrGet()) + " " + HLIBCErrorGetFile() + " ";
        for (const char *name : kBadServiceNames) {
            out += std::to_string(HLIBServiceIsEnabled(name)) + std::to_string(HLIBServiceStop(name, 0));
        }
        return out + "\n" + ReadFile("/run/systemctl.log");
    };
    std::string badNames;
    for (size_t i = 0; i < std::size(kBadServiceNames); i++) {
        badNames += "-1-1";
    }
    // The empty .keep file is there for its parent: WriteFile creates /run/systemd/system on the
    // way, and that directory makes the library consult systemctl.
    const auto result =
        OnMadeUpMachine({{"/run/fake-systemctl", fake}, {"/run/systemd/system/.keep", ""}}, "mid\n", body);
    SKIP_WITHOUT_NAMESPACES(result);
    // The numbers follow the calls in body: enabled gives 1, the unknown unit 0, both stops of
    // ok.service 0 and the failing stop -1. In the log, the second stop's argument 1 shows up as
    // --no-block.
    EXPECT_EQ(*result, "1 0 0 0 -1 " + std::to_string(HLIBC_ERR_EXEC) + " kovasdk.c " + badNames +
                           "\n"
                           "is-enabled|--quiet|--|enabled.service|\n"
                           "is-enabled|--quiet|--|other@x:y.service|\n"
                           "stop|--|ok.service|\n"
                           "stop|--no-block|--|ok.service|\n"
                           "stop|--|failing.service|\n");

    // Without /run/systemd/system the stand-in is never asked.
    const auto without = OnMadeUpMachine({{"/run/fake-systemctl", fake}}, "mid\n", [] {
        // The script is bound here too, so a working systemctl is within reach and only the absent
        // directory can account for the answers.
        if (mount("/run/fake-systemctl", "/usr/bin/systemctl", nullptr, MS_BIND, nullptr) != 0) {
            return std::string("<bind failed>");
        }
        return std::to_string(HLIBServiceIsEnabled("enabled.service")) + " " +
               std::to_string(HLIBServiceStop("ok.service", 0)) + " " +
               std::to_string(fs::exists("/run/systemctl.log"));
    });
    SKIP_WITHOUT_NAMESPACES(without);
    EXPECT_EQ(*without, "0 -1 0");
}

TEST(MadeUpMachineTest, ServicesAnswerWhateverTheCallersSigchldSetting) {
    if (!fs::exists("/usr/bin/systemctl")) {
        GTEST_SKIP() << "no systemctl to stand in for";
    }
    const std::string fake =
        "#!/bin/sh\n"
        "case \"$*\" in\n"
        "  'is-enabled --quiet -- enabled.service'|'stop -- ok.service') exit 0 ;;\n"
        "esac\n"
        "exit 3\n";
    for (const SigchldSetting &setting : kSigchldSettings) {
        // Each setting gets its own forked child, so the changed SIGCHLD disposition ends with
        // that child and does not reach the test process or the next round.
        const auto result =
            OnMadeUpMachine({{"/run/fake-systemctl", fake}, {"/run/systemd/system/.keep", ""}}, "mid\n", [&] {
                if (mount("/run/fake-systemctl", "/usr/bin/systemctl", nullptr, MS_BIND, nullptr) != 0) {
                    return std::string("<bind failed>");
                }
                struct sigaction wanted {};
                wanted.sa_handler = setting.handler;
                wanted.sa_flags = setting.flags;
                sigaction(SIGCHLD, &wanted, nullptr);
                return std::to_string(HLIBServiceIsEnabled("enabled.service")) + " " +
                       std::to_string(HLIBServiceIsEnabled("other.service")) + " " +
                       std::to_string(HLIBServiceStop("ok.service", 0)) + " " +
                       std::to_string(HLIBServiceStop("failing.service", 0));
            });
        SKIP_WITHOUT_NAMESPACES(result);
        // The script exits with 0 for the first and third calls and with 3 for the others, so both
        // outcomes of each function appear, and a lost exit status could not produce all four
        // values.
        EXPECT_EQ(*result, "1 0 0 -1") << "SIGCHLD " << setting.name;
    }
}

}  // namespace
}  // namespace kova::platform_test
