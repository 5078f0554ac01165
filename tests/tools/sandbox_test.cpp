// The rules by which collector-check decides whether the service's sandbox lets it write a
// folder, against `systemctl show` answers as systemd gives them.
#include "station_checks.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

// The properties of the packaged collector.service.
const std::string kPackaged = "LoadState=loaded\n"
                              "ProtectSystem=strict\n"
                              "ProtectHome=yes\n"
                              "PrivateTmp=yes\n"
                              "ReadWritePaths=-/var/lib/collector -/var/log/collector\n"
                              "ReadOnlyPaths=\n"
                              "InaccessiblePaths=\n"
                              "StateDirectory=collector collector/export collector/handoff\n"
                              "LogsDirectory=collector\n"
                              "CacheDirectory=\n"
                              "RuntimeDirectory=\n";

// The packaged unit with a drop-in that adds /srv/handoff to ReadWritePaths.
std::string with_drop_in() {
    std::string shown = kPackaged;
    const std::string line = "ReadWritePaths=-/var/lib/collector -/var/log/collector\n";
    // The searched line must match the one in kPackaged to the letter. If they differ, find()
    // gives npos and replace() throws std::out_of_range, so change both together.
    shown.replace(shown.find(line), line.size(),
                  "ReadWritePaths=-/var/lib/collector -/var/log/collector /srv/handoff\n");
    return shown;
}

struct SandboxCase {
    const char* name;
    std::string shown;
    std::string path;
    // Otherwise the beginning of the expected refusal, which names the property that forbids
    // writing.
    std::string refusal; // empty: the service may write there
};

// Lets GoogleTest print the short name in place of the long property text.
void PrintTo(const SandboxCase& c, std::ostream* os) {
    *os << c.name;
}

class Sandbox : public ::testing::TestWithParam<SandboxCase> {};

// sandbox_refusal() gets the properties as text, so the test needs no running systemd and no such
// folders on the machine.
TEST_P(Sandbox, TellsWhetherTheServiceMayWrite) {
    const auto& c = GetParam();
    const std::string refusal = sandbox_refusal(c.path, c.shown);
    if (c.refusal.empty()) {
        // Permission is an exactly empty answer; any text at all counts as a refusal.
        EXPECT_EQ(refusal, "");
    } else {
        // Just the start is compared, which fixes the property blamed and leaves the wording after
        // it free.
        EXPECT_TRUE(refusal.starts_with(c.refusal)) << refusal;
    }
}

// systemd takes the names in StateDirectory below /var/lib and those in LogsDirectory below
// /var/log. A match must end at a path separator: /var/lib/collector2/export shares its first
// characters with /var/lib/collector but is not inside it. In the InaccessiblePaths case /srv is
// writable, yet /srv/out is refused, so a ban outweighs a grant. Some cases give one or two
// properties and omit the rest, so an absent property must not refuse anything. The full mode of
// ProtectSystem covers /etc and leaves /srv alone.
INSTANTIATE_TEST_SUITE_P(
    Folders, Sandbox,
    ::testing::Values(
        SandboxCase{"StateDirectory", kPackaged, "/var/lib/collector/export", ""},
        SandboxCase{"BelowAStateDirectory", kPackaged, "/var/lib/collector/export/day", ""},
        SandboxCase{"LogsDirectory", kPackaged, "/var/log/collector", ""},
        SandboxCase{"OtherFolderUnderStrict", kPackaged, "/srv/handoff", "ProtectSystem=strict"},
        SandboxCase{"NameThatOnlyBeginsLikeAWritableOne", kPackaged, "/var/lib/collector2/export",
                    "ProtectSystem=strict"},
        SandboxCase{"PrivateTmp", kPackaged, "/tmp/handoff", "PrivateTmp=yes"},
        SandboxCase{"ProtectHome", kPackaged, "/home/tech/out", "ProtectHome=yes"},
        SandboxCase{"ReadWritePathsAddedByADropIn", with_drop_in(), "/srv/handoff", ""},
        SandboxCase{"ReadOnlyPaths", "ProtectSystem=no\nReadOnlyPaths=/srv\n", "/srv/out",
                    "ReadOnlyPaths"},
        SandboxCase{"InaccessiblePathsWinOverWritable",
                    "ReadWritePaths=/srv\nInaccessiblePaths=/srv/out\n", "/srv/out",
                    "InaccessiblePaths"},
        SandboxCase{"ProtectSystemFullKeepsEtc", "ProtectSystem=full\n", "/etc/collector/out",
                    "ProtectSystem=full"},
        SandboxCase{"ProtectSystemFullLeavesSrv", "ProtectSystem=full\n", "/srv/out", ""},
        SandboxCase{"NoSandbox", "ProtectSystem=no\nProtectHome=no\nPrivateTmp=no\n", "/tmp/out",
                    ""}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
