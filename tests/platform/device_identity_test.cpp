// SPDX-License-Identifier: MIT
// Tests of the system stand-in's serial number and MAC address, on this machine and on made-up ones.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "platform/platform_test_support.h"
#include "support/needs_root.h"

namespace kova::platform_test {
namespace {

using namespace std::chrono_literals;

// ---- this machine ------------------------------------------------------------

TEST(DeviceTest, SerialNumberIsNonEmptyAndCutToTheBuffer) {
    char buf[256];
    const int len = HLIBGetSerialNumber(buf, sizeof buf);
    ASSERT_GT(len, 0);
    EXPECT_EQ(static_cast<size_t>(len), strlen(buf));
    // The machine id is what the call falls back to, so it can be compared only where neither
    // hardware source exists.
    if (!fs::exists("/proc/device-tree/serial-number") && !fs::exists("/sys/class/dmi/id/product_serial")) {
        EXPECT_EQ(std::string(buf), Trimmed(ReadFile("/etc/machine-id")));
    }

    char small[4];
    // A serial number that does not fit is cut and the stored length is returned, not the full
    // one: 10 characters in a buffer of 4 give 3 and a terminator.
    ASSERT_EQ(HLIBGetSerialNumber(small, sizeof small), std::min(len, 3));
    EXPECT_EQ(std::string(small), std::string(buf).substr(0, 3));

    // Emptied first so that the record checked next can come only from the failing call.
    ClearRecord();
    EXPECT_LT(HLIBGetSerialNumber(nullptr, 16), 0);
    ExpectRecord(HLIBC_ERR_BAD_PARAMETER, "kovasdk.c");
    EXPECT_LT(HLIBGetSerialNumber(buf, 0), 0);
}

TEST(DeviceTest, MacAddressIsThatOfARealInterface) {
    char buf[32];
    const int len = KOVAHovinfoCloudServiceGetMacAddress(buf, sizeof buf);
    ASSERT_EQ(len, 17);
    EXPECT_TRUE(std::regex_match(buf, std::regex("([0-9a-f]{2}:){5}[0-9a-f]{2}"))) << buf;
    EXPECT_STRNE(buf, "00:00:00:00:00:00");
    bool owned = false;
    // The kernel ends the address file with a newline, hence the trimming. Loopback is left out,
    // so a match means another interface carries the address.
    for (const auto &entry : fs::directory_iterator("/sys/class/net")) {
        owned = owned || (entry.path().filename() != "lo" && Trimmed(ReadFile(entry.path() / "address")) == buf);
    }
    EXPECT_TRUE(owned) << buf;

    // An address takes 17 characters and a terminator, so 17 bytes are one too few. Unlike the
    // serial number it is refused, not cut.
    char small[17];
    ClearRecord();
    EXPECT_LT(KOVAHovinfoCloudServiceGetMacAddress(small, sizeof small), 0);
    ExpectRecord(HLIBC_ERR_BAD_PARAMETER, "kovasdk.c");
    EXPECT_LT(KOVAHovinfoCloudServiceGetMacAddress(nullptr, 32), 0);
}

// ---- made-up machines ----------------------------------------------------------

std::string SerialResult() {
    // Packs length and text, or error number and file, into one string that a made-up machine can
    // hand back, such as "5:DMI01". The buffer of 64 limits the text to 63 characters.
    char buf[64];
    const int len = HLIBGetSerialNumber(buf, sizeof buf);
    if (len < 0) {
        return "error " + std::to_string(HLIBCErrGet()) + " " + HLIBCErrorGetFile();
    }
    return std::to_string(len) + ":" + buf;
}

TEST(MadeUpMachineTest, SerialNumberComesFromTheFirstSourceWithARealValue) {
    // The made-up machine id is laid over the existing file, so there has to be one.
    if (!fs::exists("/etc/machine-id")) {
        GTEST_SKIP() << "no /etc/machine-id to cover";
    }
    const std::string dt = "/proc/device-tree/serial-number";
    const std::string dmi = "/sys/class/dmi/id/product_serial";
    const std::string longId(75, '7');
    // The explicit lengths keep the NUL bytes that a plain literal would end at: "FLASH01\0\n" is
    // 9 bytes and must come out as the 7 before the NUL. Two NULs alone count as no value, as do
    // the filler texts, and the search moves on to the next source. The 75 digits come back cut to
    // 63.
    const struct {
        std::map<std::string, std::string> files;
        std::string machineId;
        std::string expected;
    } cases[] = {
        {{{dt, std::string("FLASH01\0\n", 9)}, {dmi, "DMI01\n"}}, "mid\n", "7:FLASH01"},
        {{{dt, std::string("\0\0", 2)}, {dmi, "  DMI01 \n"}}, "mid\n", "5:DMI01"},
        {{{dmi, "To be filled by O.E.M.\n"}}, "mid\n", "3:mid"},
        {{{dmi, "Not Specified\n"}}, "mid\n", "3:mid"},
        {{{dmi, "0\n"}}, "mid\n", "3:mid"},
        {{{dmi, "None\n"}}, "mid\n", "3:mid"},
        {{{dmi, "Default string\n"}}, "mid\n", "3:mid"},
        {{{dmi, "\n"}}, longId + "\n", "63:" + longId.substr(0, 63)},
        {{}, "", "error " + std::to_string(HLIBC_ERR_NOT_FOUND) + " kovasdk.c"},
    };
    for (const auto &c : cases) {
        const auto result = OnMadeUpMachine(c.files, c.machineId, SerialResult);
        SKIP_WITHOUT_NAMESPACES(result);
        EXPECT_EQ(*result, c.expected);
    }
}

std::string MacResult() {
    // Exactly 17 characters and the terminator, the smallest buffer that is accepted.
    char buf[18];
    const int len = KOVAHovinfoCloudServiceGetMacAddress(buf, sizeof buf);
    if (len < 0) {
        return "error " + std::to_string(HLIBCErrGet()) + " " + HLIBCErrorGetFile();
    }
    return buf;
}

std::string RouteTable(const std::vector<std::string> &rows) {
    // The heading line the kernel prints above the routes; rows follow in the order given, each
    // ended by a newline.
    std::string table = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    for (const auto &row : rows) {
        table += row + "\n";
    }
    return table;
}

// The serial numbers that callers with different ids see, one line per kind
// of caller: root; a root daemon with lowered effective ids, reading on one
// thread while another raises and lowers the ids as a run-as-root scope does;
// a plain user. Ends as the plain user.
std::string SerialsSeenByEveryCaller() {
    // Read first, while the process still has all its root ids.
    std::string seen = "root " + SerialResult() + "\n";

    constexpr uid_t kNobody = 65534;
    // Only the effective ids change; -1 keeps the real and saved ones, which lets the thread below
    // raise the user id again. The group goes first because lowering the effective user id takes
    // away the right to change groups.
    if (setresgid(static_cast<gid_t>(-1), kNobody, static_cast<gid_t>(-1)) != 0 ||
        setresuid(static_cast<uid_t>(-1), kNobody, static_cast<uid_t>(-1)) != 0) {
        return "<cannot lower the ids>";
    }
    std::atomic<bool> reading{true};
    // The C library applies setresuid to all threads of the process, so the ids can change in the
    // middle of a read on the other thread. Even rounds raise to root, odd ones lower again.
    std::thread scopes([&] {
        for (int round = 0; round < 100000 && reading.load(); round++) {
            const uid_t id = round % 2 == 0 ? 0 : kNobody;
            // A switch that fails leaves the ids as they were, which the
            // readers must cope with just the same.
            if (setresuid(static_cast<uid_t>(-1), id, static_cast<uid_t>(-1)) != 0) {
                continue;
            }
        }
    });
    // A set folds equal answers together: 300 equal reads give one "daemon" line, and a single
    // deviating read adds another that breaks the comparison.
    std::set<std::string> answers;
    for (int read = 0; read < 300; read++) {
        answers.insert(SerialResult());
    }
    reading = false;
    // Joined before the ids change for good, or a late round could switch them during the steps
    // below.
    scopes.join();
    for (const auto &answer : answers) {
        seen += "daemon " + answer + "\n";
    }

    // The scopes may have ended in the lowered state, so root is regained first. Supplementary
    // groups and group ids are dropped while that is still allowed, and the user ids last; with
    // all three replaced there is no way back.
    if (setresuid(0, 0, 0) != 0 || setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
        setresuid(kNobody, kNobody, kNobody) != 0) {
        return "<cannot become a plain user>";
    }
    return seen + "user " + SerialResult() + "\n";
}

TEST(MadeUpMachineTest, SerialNumberSourcesThatAreNotRegularFilesArePassedOverAtOnce) {
    // The .keep files are there so that both directories exist for the fifos to be made in.
    const auto result =
        OnMadeUpMachine({{"/proc/device-tree/.keep", ""}, {"/sys/class/dmi/id/.keep", ""}}, "mid\n", [] {
            if (mkfifo("/proc/device-tree/serial-number", 0644) != 0 ||
                mkfifo("/sys/class/dmi/id/product_serial", 0644) != 0) {
                return std::string("<mkfifo failed>");
            }
            // A read that waits for a writer ends the child here.
            alarm(10);
            return SerialResult();
        });
    SKIP_WITHOUT_NAMESPACES(result);
    // Both fifos are skipped and the machine id answers, within the alarm's limit.
    EXPECT_EQ(*result, "3:mid");
}

TEST(MadeUpMachineTest, SerialNumberIsTheSameForEveryCallerWhateverItsIds) {
    KOVA_SKIP_UNLESS_ROOT();
    const std::string dmi = "/sys/class/dmi/id/product_serial";
    // What counts is the read bit for others. With 0400 and 0440 root could read the file but a
    // plain user could not, so even root gets the machine id; 0444 and 0404 let everybody read it,
    // so all get DMI01.
    const struct {
        mode_t mode;
        std::string serial;
    } cases[] = {
        {0400, "3:mid"},
        {0440, "3:mid"},
        {0444, "5:DMI01"},
        {0404, "5:DMI01"},
    };
    for (const auto &c : cases) {
        const auto result = OnMadeUpMachine({{dmi, "DMI01\n"}}, "mid\n", [&] {
            if (chmod(dmi.c_str(), c.mode) != 0) {
                return std::string("<chmod failed>");
            }
            return SerialsSeenByEveryCaller();
        });
        SKIP_WITHOUT_NAMESPACES(result);
        // One line per kind of caller, so the daemon has to see a single answer over all its
        // reads.
        EXPECT_EQ(*result, "root " + c.serial + "\ndaemon " + c.serial + "\nuser " + c.serial + "\n")
            << "mode " << std::oct << c.mode;
    }
}

TEST(MadeUpMachineTest, MacAddressIsThatOfTheDefaultRouteElseTheFirstInterface) {
    const std::string route = "/proc/net/route";
    auto address = [](const std::string &name) { return "/sys/class/net/" + name + "/address"; };
    // Destination 00000000 marks a default route. The text stops before the metric, which each
    // case appends together with the remaining columns.
    const std::string defaultVia = "\t00000000\t0102A8C0\t0003\t0\t0\t";
    const std::string subnet = "\t0002A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0";
    // In name order eth0 is the first usable one: lo and a0 have all-zero addresses, b1 an empty
    // one, and c2 one that is far longer than six bytes.
    const std::map<std::string, std::string> interfaces = {
        {address("lo"), "00:00:00:00:00:00\n"},
        {address("a0"), "00:00:00:00:00:00\n"},
        {address("b1"), "\n"},
        {address("c2"), "80:00:02:08:fe:80:00:00:00:00:00:00:00:00:00:00:00:00:00:01\n"},
        {address("eth0"), "02:00:00:00:00:e0\n"},
        {address("eth1"), "AA:BB:CC:00:11:22\n"},
        {address("wlan0"), "02:00:00:00:00:a0\n"},
    };
    // Takes the map by value and adds the interfaces to that copy, so each case starts from the
    // same set plus its own route table.
    auto with = [&](std::map<std::string, std::string> files) {
        files.insert(interfaces.begin(), interfaces.end());
        return files;
    };
    // The default route wins over an earlier subnet row, and its address is given in lower case.
    // Of two default routes the one with metric 50 beats 100. Without a default route, with one
    // over wg0, which has no address file, or without a table, the answer is eth0. With loopback
    // alone there is nothing to report.
    const struct {
        std::map<std::string, std::string> files;
        std::string expected;
    } cases[] = {
        {with({{route, RouteTable({"eth0" + subnet, "eth1" + defaultVia + "0\t00000000\t0\t0\t0"})}}),
         "aa:bb:cc:00:11:22"},
        {with({{route, RouteTable({"eth0" + defaultVia + "100\t00000000\t0\t0\t0",
                                   "wlan0" + defaultVia + "50\t00000000\t0\t0\t0"})}}),
         "02:00:00:00:00:a0"},
        {with({{route, RouteTable({"wlan0" + subnet})}}), "02:00:00:00:00:e0"},
        {with({{route, RouteTable({"wg0" + defaultVia + "0\t00000000\t0\t0\t0"})}}), "02:00:00:00:00:e0"},
        {with({}), "02:00:00:00:00:e0"},
        {{{route, RouteTable({})}, {address("lo"), "00:00:00:00:00:00\n"}},
         "error " + std::to_string(HLIBC_ERR_NOT_FOUND) + " kovasdk.c"},
    };
    for (const auto &c : cases) {
        const auto result = OnMadeUpMachine(c.files, "mid\n", MacResult);
        SKIP_WITHOUT_NAMESPACES(result);
        EXPECT_EQ(*result, c.expected);
    }
}

}  // namespace
}  // namespace kova::platform_test
