// The export's folders: where the copy goes and what stands at every name the export writes.
#include "export_fixture.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The export's two folders: where SENDDATA leads the copy, what stands at the names it writes,
// what runs stopped midway and others left there, and the one line on standard error for each
// file that is not made. Each case starts in a folder of its own ("@" in a path or an expected
// text; "%D" is the day's date) with the empty folders @/o and @/s and the file @/v "not the
// collector's", which must keep that (@/v is a folder instead when the case's name says "a
// folder", and nothing when it says "nothing"); afterwards @/o and @/s hold exactly what the
// case names in them.
TEST_F(Export, FolderCasesLeaveTheirFilesAndALineForEveryFileNotMade) {
    struct Case {
        const char* name;
        const char* save;                         // SAVEDATA
        const char* send;                         // SENDDATA
        const char* link = "";                    // a link made here to @/v first, unless empty
        const char* folder = "";                  // a folder made here first, unless empty
        const char* earlier = "";                 // a file made here first, whose content must stay
        std::vector<const char*> unfinished = {}; // new files of killed runs made first: must go
        std::vector<const char*> others = {};     // other files made first: must stay as they are
        const char* exported = "";                // where the export must be, unless empty
        const char* copy = "";                    // where the copy must be, unless empty
        const char* absent = "";                  // what must not exist afterwards, unless empty
        std::vector<const char*> lines = {};      // standard error, line by line
    };
    // Settings hold at most 31 characters: short names.
    const std::vector<Case> cases = {
        {.name = "folder",
         .save = "@/o",
         .send = "@/s",
         .exported = "@/o/site_%D.xml",
         .copy = "@/s/site_%D.xml"},
        {.name = "file name in an existing folder",
         .save = "@/o",
         .send = "@/s/l.xml",
         .exported = "@/o/site_%D.xml",
         .copy = "@/s/l.xml"},
        {.name = "link at the file name",
         .save = "@/o",
         .send = "@/s/l.xml",
         .link = "@/s/l.xml",
         .exported = "@/o/site_%D.xml",
         .copy = "@/s/l.xml"},
        {.name = "link to nothing at the file name",
         .save = "@/o",
         .send = "@/s/l.xml",
         .link = "@/s/l.xml",
         .exported = "@/o/site_%D.xml",
         .copy = "@/s/l.xml"},
        {.name = "link at the day's name in the hand-off folder",
         .save = "@/o",
         .send = "@/s",
         .link = "@/s/site_%D.xml",
         .exported = "@/o/site_%D.xml",
         .copy = "@/s/site_%D.xml"},
        {.name = "link to a folder as SENDDATA",
         .save = "@/o",
         .send = "@/t",
         .link = "@/t",
         .exported = "@/o/site_%D.xml",
         .copy = "@/v/site_%D.xml"},
        {.name = "missing parent folder",
         .save = "@/o",
         .send = "@/g/h",
         .exported = "@/o/site_%D.xml",
         .absent = "@/g",
         .lines = {"cp: cannot create regular file '@/g/h': No such file or directory\n"}},
        {.name = "missing parent with a trailing slash",
         .save = "@/o",
         .send = "@/g/",
         .exported = "@/o/site_%D.xml",
         .absent = "@/g",
         .lines = {"cp: cannot create regular file '@/g/': No such file or directory\n"}},
        {.name = "missing export folder",
         .save = "@/g",
         .send = "@/s",
         .absent = "@/g",
         .lines = {"run: cannot create regular file '@/g/site_%D.xml': No such file or "
                   "directory\n",
                   "cp: cannot stat '@/g/site_%D.xml': No such file or directory\n"}},
        {.name = "neither folder",
         .save = "@/g",
         .send = "@/g/h",
         .absent = "@/g",
         .lines = {"run: cannot create regular file '@/g/site_%D.xml': No such file or "
                   "directory\n",
                   "cp: cannot stat '@/g/site_%D.xml': No such file or directory\n"}},
        // Nothing to copy: the earlier hand-off file stays, and no new file is left.
        {.name = "folder at the export's name",
         .save = "@/o",
         .send = "@/s",
         .folder = "@/o/site_%D.xml",
         .earlier = "@/s/site_%D.xml",
         .lines = {"run: cannot create regular file '@/o/site_%D.xml': Is a directory\n",
                   "cp: cannot open '@/o/site_%D.xml': not a regular file\n"}},
        // What runs stopped midway left goes before the export, of any day; links, folders and
        // files of other names stay, and so does what a link points to.
        {.name = "unfinished files in the export folder",
         .save = "@/o",
         .send = "@/s",
         .link = "@/o/.site_2026-12-02.xml.linkLink",
         .folder = "@/o/.site_2026-12-03.xml.folder12",
         .unfinished = {"@/o/.site_2026-12-01.xml.Ab3dEf9h", "@/o/.site_%D.xml.zzzzzzzz"},
         .others = {"@/o/.site_2026-12-01.xml.Ab3dEf9", "@/o/site_2026-12-01.xml", "@/o/.other"},
         .exported = "@/o/site_%D.xml",
         .copy = "@/s/site_%D.xml"},
        {.name = "unfinished files in the hand-off folder",
         .save = "@/o",
         .send = "@/s",
         .link = "@/s/.site_2026-12-02.xml.linkLink",
         .folder = "@/s/.site_2026-12-03.xml.folder12",
         .unfinished = {"@/s/.site_2026-12-01.xml.Ab3dEf9h", "@/s/.site_%D.xml.zzzzzzzz"},
         .others = {"@/s/.site_2026-12-01.xml.Ab3dEf9", "@/s/site_2026-12-01.xml", "@/s/.other"},
         .exported = "@/o/site_%D.xml",
         .copy = "@/s/site_%D.xml"},
        // SENDDATA's own name, in a folder that is not the collector's: what a killed run left
        // of that name goes, other hidden files there stay.
        {.name = "unfinished files of the hand-off file name",
         .save = "@/o",
         .send = "@/s/l.xml",
         .unfinished = {"@/s/.l.xml.Ab3dEf9h"},
         .others = {"@/s/.l.xml.Ab3dEf9", "@/s/.other.xml.Ab3dEf9h",
                    "@/s/.site_2026-12-01.xml.Ab3dEf9h"},
         .exported = "@/o/site_%D.xml",
         .copy = "@/s/l.xml"},
    };
    ASSERT_EQ(store_record(make_record("2012-03-04")), 1);
    const std::string expected = client_output("measurement");
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string at = dir_.file("c" + std::to_string(n++));
        ASSERT_EQ(::mkdir(at.c_str(), 0700), 0);
        const std::string date = export_date();
        const auto fill = [&](std::string text) {
            for (std::size_t p; (p = text.find('@')) != std::string::npos;) {
                text.replace(p, 1, at);
            }
            for (std::size_t p; (p = text.find("%D")) != std::string::npos;) {
                text.replace(p, 2, date);
            }
            return text;
        };
        const std::string out = fill("@/o");
        const std::string send = fill("@/s");
        ASSERT_EQ(::mkdir(out.c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(send.c_str(), 0700), 0);
        const std::string victim = fill("@/v");
        const bool to_nothing = std::string_view(c.name).find("nothing") != std::string::npos;
        const bool to_folder = std::string_view(c.name).find("a folder") != std::string::npos;
        if (to_folder) {
            ASSERT_EQ(::mkdir(victim.c_str(), 0700), 0);
        } else if (!to_nothing) {
            write_file(victim, "not the collector's");
        }
        // What @/o and @/s must hold afterwards, by folder.
        std::map<std::string, std::set<std::string>> held = {{out, {}}, {send, {}}};
        const auto holds = [&](const std::string& path) {
            const auto slash = path.rfind('/');
            const auto folder = held.find(path.substr(0, slash));
            if (folder != held.end()) {
                folder->second.insert(path.substr(slash + 1));
            }
        };
        if (*c.link != '\0') {
            ASSERT_EQ(::symlink(victim.c_str(), fill(c.link).c_str()), 0);
            holds(fill(c.link));
        }
        if (*c.folder != '\0') {
            ASSERT_EQ(::mkdir(fill(c.folder).c_str(), 0700), 0);
            holds(fill(c.folder));
        }
        if (*c.earlier != '\0') {
            write_file(fill(c.earlier), "earlier content");
            holds(fill(c.earlier));
        }
        for (const char* file : c.unfinished) {
            write_file(fill(file), "partial");
        }
        for (const char* file : c.others) {
            write_file(fill(file), "kept");
            holds(fill(file));
        }
        for (const char* file : {c.exported, c.copy}) {
            if (*file != '\0') {
                holds(fill(file));
            }
        }
        configure("SAVEDATA = " + fill(c.save) + "\nSENDDATA = " + fill(c.send) +
                  "\nFILENAME = site\nFILEEXTEND = xml\n");
        StderrCapture err(dir_.file("stderr"));
        ASSERT_EQ(export_today(), date);
        std::string want;
        for (const char* line : c.lines) {
            want += fill(line);
        }
        EXPECT_EQ(err.text(), want);
        for (const auto& [folder, names] : held) {
            const Args entries = folder_entries(folder);
            EXPECT_EQ(std::set<std::string>(entries.begin(), entries.end()), names) << folder;
        }
        if (*c.exported != '\0') {
            EXPECT_EQ(read_file(fill(c.exported)), expected);
        }
        if (*c.copy != '\0') {
            const std::string copy = fill(c.copy);
            struct stat st {};
            ASSERT_EQ(::lstat(copy.c_str(), &st), 0) << copy;
            EXPECT_TRUE(S_ISREG(st.st_mode)) << copy << " is still a link";
            EXPECT_EQ(read_file(copy), expected);
            // Nothing new beside it: its new file took the name.
            const std::string folder = copy.substr(0, copy.rfind('/'));
            if (held.count(folder) == 0) {
                EXPECT_EQ(folder_entries(folder), Args{copy.substr(folder.size() + 1)});
            }
        }
        if (*c.earlier != '\0') {
            EXPECT_EQ(read_file(fill(c.earlier)), "earlier content");
        }
        for (const char* file : c.others) {
            EXPECT_EQ(read_file(fill(file)), "kept") << file;
        }
        if (!to_folder && !to_nothing) {
            EXPECT_EQ(read_file(victim), "not the collector's");
        }
        if (to_nothing) {
            EXPECT_FALSE(file_exists(victim)) << "the copy went through the link";
        }
        if (*c.absent != '\0') {
            EXPECT_FALSE(file_exists(fill(c.absent)));
        }
        EXPECT_EQ(folder_entries(tmp_), Args{});
    }
}

} // namespace
