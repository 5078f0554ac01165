// The one whole-file writer: what a reader of the target can see, before, during and after.
#include "temp_dir.hpp"
#include "whole_file.hpp"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Exercises write_whole_file, the PendingFile beneath a not yet committed file, and the path
// helpers, each in a fresh TempDir. The write tests check the returned status and the reason text,
// then look at the folder itself: content, mode, file type and the full list of names, so that a
// leftover temporary file fails them too. The helper below uses lstat, so a link would report its
// own mode, and gives 0 when the path cannot be examined.
unsigned int mode_of(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? static_cast<unsigned int>(st.st_mode & 07777) : 0U;
}

TEST(WholeFile, ReplacesTheContentWithExactlyTheModeAndLeavesNothingBeside) {
    TempDir dir;
    const std::string target = dir.file("collector.prom");
    write_file(target, "old\n");
    const mode_t before = ::umask(077); // the exact mode holds whatever the mask
    std::string why;
    // Under mask 077 a plain create with 0644 would end up as 0600, so the mode check below passes
    // only if the mode is set regardless of the mask.
    const int result = write_whole_file(target, "new\n", 0644, why);
    ::umask(before);
    // Asserted only after the mask is restored: a failing ASSERT returns at once, and the mask
    // belongs to the whole process.
    ASSERT_EQ(result, 0) << why;
    EXPECT_EQ(read_file(target), "new\n");
    EXPECT_EQ(mode_of(target), 0644U);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"collector.prom"});
}

TEST(WholeFile, ALinkAtTheTargetIsReplacedNeverWrittenThrough) {
    TempDir dir;
    const std::string victim = dir.file("victim");
    write_file(victim, "keep\n");
    const std::string target = dir.file("filters.cnf");
    ASSERT_EQ(::symlink(victim.c_str(), target.c_str()), 0);
    std::string why;
    ASSERT_EQ(write_whole_file(target, "text\n", 0600, why), 0) << why;
    EXPECT_EQ(read_file(victim), "keep\n");
    struct stat st {};
    // stat would follow a surviving link to the victim and report a regular file; lstat looks at
    // the name itself.
    ASSERT_EQ(::lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read_file(target), "text\n");
}

TEST(WholeFile, AFailedWriteLeavesTheOldContentAndSaysWhere) {
    TempDir dir;
    std::string why;
    EXPECT_NE(write_whole_file(dir.file("no-folder/x.prom"), "new\n", 0644, why), 0);
    EXPECT_NE(why.find("no-folder"), std::string::npos) << why;

    // A target that is a folder: the new file is made, but cannot take the name.
    const std::string folder = dir.file("taken");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    // Text left from the first failure would otherwise satisfy the check that this one gives a
    // reason.
    why.clear();
    EXPECT_NE(write_whole_file(folder, "new\n", 0644, why), 0);
    EXPECT_FALSE(why.empty());
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"taken"});
}

TEST(WholeFile, AnUncommittedFileIsGoneAndItsNameIsAnUnfinishedOne) {
    TempDir dir;
    std::string why;
    std::string hidden;
    {
        // The inner block ends the object's life without a commit; the hidden name is copied out
        // first.
        PendingFile file;
        ASSERT_EQ(file.create(dir.file("day.xml"), 0666, why), 0) << why;
        ASSERT_EQ(file.write("half", why), 0) << why;
        const std::vector<std::string> seen = names_in(dir.path());
        ASSERT_EQ(seen.size(), 1U);
        hidden = seen.front();
        EXPECT_TRUE(unfinished_name_of(hidden, "day.xml")) << hidden;
        EXPECT_FALSE(file_exists(dir.file("day.xml")));
    }
    EXPECT_TRUE(names_in(dir.path()).empty());
    // Only names of that form: the file itself, other files' hidden names and near misses are not.
    EXPECT_FALSE(unfinished_name_of("day.xml", "day.xml"));
    EXPECT_FALSE(unfinished_name_of(".day.xml.abc", "day.xml"));
    // The ending is well formed here, so only the differing file name can reject it.
    EXPECT_FALSE(unfinished_name_of(".other.xml.abcdEF12", "day.xml"));
    EXPECT_FALSE(unfinished_name_of(".day.xml.abcd-F12", "day.xml"));
}

TEST(WholeFile, PathParts) {
    struct Case {
        const char* path;
        const char* folder;
        const char* name;
    };
    for (const Case& c :
         std::vector<Case>{{"/etc/collector/port.cfg", "/etc/collector", "port.cfg"},
                           {"/port.cfg", "/", "port.cfg"},
                           {"port.cfg", ".", "port.cfg"},
                           {"out/", "out", ""}}) {
        EXPECT_EQ(folder_of(c.path), c.folder) << c.path;
        EXPECT_EQ(name_of(c.path), c.name) << c.path;
    }
    EXPECT_EQ(in_folder("/srv/", "a"), "/srv/a");
    EXPECT_EQ(in_folder("/srv", "a"), "/srv/a");
    // An empty folder means the root, not the base; only a relative one is joined to the base.
    EXPECT_EQ(folder_path("", "/etc/collector"), "/");
    EXPECT_EQ(folder_path("/var/log", "/etc/collector"), "/var/log");
    EXPECT_EQ(folder_path("out", "/etc/collector"), "/etc/collector/out");
}

} // namespace
