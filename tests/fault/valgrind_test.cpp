// One whole collection under valgrind's memcheck: the simulated instrument at /dev/ttyM0
// answering with the sample report, the test suite's own database server, the export and
// its copy. Any memory error or definite leak in `run` makes valgrind end it with status 99.
// Not built in the sanitizer build (valgrind cannot run a program built with ASan).
#include "fault_support.hpp"
#include "sim_process.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

namespace {

TEST(Valgrind, CollectionHasNoMemoryErrorAndNoDefiniteLeak) {
    std::string why;
    if (!can_use_device(&why)) {
        GTEST_SKIP() << why;
    }
    ASSERT_EQ(::access(VALGRIND_PATH, X_OK), 0)
        << "valgrind is missing at " VALGRIND_PATH " (tools/test installs it)";
    db_clear();
    RunFolder folder;
    folder.write();
    SimProcess sim(kDevice, sample_report_path());
    ASSERT_TRUE(sim.ready()) << sim.error();

    ProcessOptions options;
    options.cwd = folder.dir().path();
    options.timeout_seconds = 300;
    const ProcessResult r =
        run_process({VALGRIND_PATH, "--quiet", "--tool=memcheck", "--error-exitcode=99",
                     "--leak-check=full", "--errors-for-leak-kinds=definite",
                     "--show-leak-kinds=definite", "--track-origins=yes", run_binary()},
                    options);
    EXPECT_EQ(sim.stop(), 1);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    // Memcheck's reports are the lines beginning with "==<pid>=="; lines beginning with
    // "--<pid>--" are notes of valgrind itself (such as a system call it does not know, after
    // which the program takes its fallback), not findings.
    EXPECT_EQ(r.err.find("=="), std::string::npos) << r.err;

    // It really collected: the sample's four records, exported and handed off.
    EXPECT_EQ(db_rows("SELECT COUNT(*) FROM measurement").at(0).at(0), "4");
    const std::string exported = read_file(folder.dir().file("out/") + folder.export_name());
    EXPECT_NE(exported.find("<field name=\"stopdate\">2012-03-07</field>"), std::string::npos)
        << exported;
    EXPECT_EQ(read_file(folder.dir().file("send/") + folder.export_name()), exported);
    EXPECT_EQ(folder.log(), "");
}

} // namespace
