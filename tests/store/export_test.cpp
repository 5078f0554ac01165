// The export file, the hand-off copy and the two programs, with the real /usr/bin/mysql and
// /bin/cp against the private server.
#include "export.hpp"

#include "child_process.hpp"
#include "measurement_store.hpp"
#include "process.hpp"
#include "store_fixture.hpp"

#include <mysql.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using Args = std::vector<std::string>;

// What the client itself prints, as the administrator, for the export statement of `table`.
std::string client_output(const std::string& table) {
    const ProcessResult r =
        run_process({"/usr/bin/mysql", "--user=root", "--database=" + test_db().database,
                     "--execute=" + export_statement(table), "--xml"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    return r.out;
}

std::vector<std::string> folder_entries(const std::string& path) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(path, ec)) {
        names.push_back(e.path().filename().string());
    }
    return names;
}

// Everything written to standard error while it lives.
class StderrCapture {
  public:
    explicit StderrCapture(const std::string& path) : path_(path) {
        std::fflush(stderr);
        saved_ = ::dup(2);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StderrCapture() { restore(); }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    std::string text() {
        restore();
        return read_file(path_);
    }

  private:
    void restore() {
        if (saved_ >= 0) {
            std::fflush(stderr);
            ::dup2(saved_, 2);
            ::close(saved_);
            saved_ = -1;
        }
    }
    std::string path_;
    int saved_ = -1;
};

class Export : public DbTest {
  protected:
    void SetUp() override {
        DbTest::SetUp();
        out_ = dir_.file("out");
        send_ = dir_.file("send");
        tmp_ = dir_.file("tmp");
        ASSERT_EQ(::mkdir(out_.c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(send_.c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(tmp_.c_str(), 0700), 0);
        // The password file goes where only this test looks.
        const char* old = std::getenv("TMPDIR");
        old_tmpdir_ = old != nullptr ? old : "";
        ::setenv("TMPDIR", tmp_.c_str(), 1);
        use("");
    }
    void TearDown() override {
        if (old_tmpdir_.empty()) {
            ::unsetenv("TMPDIR");
        } else {
            ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
        }
        DbTest::TearDown();
    }

    // Export settings for the folders above, then `extra` lines.
    void use(const std::string& extra) {
        configure("SAVEDATA = " + out_ + "\nSENDDATA = " + send_ +
                  "\nFILENAME = site\nFILEEXTEND = xml\n" + extra);
    }

    // Runs the export; fails the test when it spans midnight, as the name would be ambiguous.
    std::string export_today() {
        const std::string before = export_date();
        export_records();
        if (export_date() != before) {
            ADD_FAILURE() << "the export spanned midnight; run the test again";
        }
        return before;
    }

    std::string out_, send_, tmp_, old_tmpdir_;
};

TEST_F(Export, ClientArgumentsCarryEveryValueAttachedToItsOption) {
    configure("LOCAL_USER = u;`id`$(id)|&'\"\nLOCAL_BASE = d#b\\x\nLOCAL_TABS = t`x``\n");
    const Args args = client_arguments("/tmp/collector-AbC123");
    EXPECT_EQ(args,
              (Args{"/usr/bin/mysql", "--defaults-extra-file=/tmp/collector-AbC123",
                    "--user=u;`id`$(id)|&'\"", "--database=d#b\\x",
                    "--execute=SELECT * FROM (SELECT * FROM `t``x````` ORDER BY `MeasurementId` "
                    "DESC LIMIT 1) AS x ORDER BY x.`MeasurementId` ASC",
                    "--xml"}));
    for (const auto& a : args) {
        EXPECT_EQ(a.find(test_db().password), std::string::npos) << a;
    }
}

TEST_F(Export, UnfinishedNamesAreTheHiddenNewFilesOfAnyDay) {
    struct Case {
        const char* settings;
        const char* name;
        bool unfinished;
    };
    const Case cases[] = {
        {"FILENAME = site\nFILEEXTEND = xml\n", ".site_2026-12-01.xml.Ab3dEf9h", true},
        {"FILENAME = site\nFILEEXTEND = xml\n", ".site_1999-01-31.xml.00000000", true},
        {"FILENAME = site\nFILEEXTEND = xml\n", ".site_2026-12-01.xml.Ab3dEf9", false},
        {"FILENAME = site\nFILEEXTEND = xml\n", ".site_2026-12-01.xml.Ab3dEf9h0", false},
        {"FILENAME = site\nFILEEXTEND = xml\n", ".site_2026-12-01.xml.Ab3dEf9-", false},
        {"FILENAME = site\nFILEEXTEND = xml\n", "site_2026-12-01.xml.Ab3dEf9h", false},
        {"FILENAME = site\nFILEEXTEND = xml\n", ".site_2026-12-01.xml", false},
        {"FILENAME = site\nFILEEXTEND = xml\n", "site_2026-12-01.xml", false},
        {"FILENAME = site\nFILEEXTEND = xml\n", ".other_2026-12-01.xml.Ab3dEf9h", false},
        {"FILENAME = site\nFILEEXTEND = xml\n", ".site_2026-1X-01.xml.Ab3dEf9h", false},
        {"FILENAME = site\nFILEEXTEND = xml\n", ".site_2026/12/01.xml.Ab3dEf9h", false},
        {"FILENAME = site\nFILEEXTEND = xml\n", ".site_2026-12-01.txt.Ab3dEf9h", false},
        {"FILENAME = site\nFILEEXTEND = xml\n", ".site_2026-12-01_xml.Ab3dEf9h", false},
        {"FILENAME = site\n", ".site_2026-12-01..Ab3dEf9h", true},
        {"FILENAME = site\n", ".site_2026-12-01.xml.Ab3dEf9h", false},
        {"FILEEXTEND = xml\n", "._2026-12-01.xml.Ab3dEf9h", true},
        {"FILENAME = f;`id`$(id)|\nFILEEXTEND = x;*\n", ".f;`id`$(id)|_2026-12-01.x;*.Ab3dEf9h",
         true},
        // A stem with a folder in it: the name in that folder.
        {"FILENAME = sub/site\nFILEEXTEND = xml\n", ".site_2026-12-01.xml.Ab3dEf9h", true},
        {"FILENAME = sub/site\nFILEEXTEND = xml\n", ".sub/site_2026-12-01.xml.Ab3dEf9h", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.settings) + c.name);
        configure(c.settings);
        EXPECT_EQ(is_unfinished_name(c.name), c.unfinished);
    }
}

// What runs stopped midway left in the export and hand-off folders goes before the export;
// links, folders and files of other names stay, and so does what a link points to.
TEST_F(Export, RemovesTheUnfinishedFilesOfEarlierRunsAndNothingElse) {
    ASSERT_EQ(store_record(make_record("2012-03-04")), 1);
    const std::string victim = dir_.file("victim");
    write_file(victim, "not the collector's");
    const Args unfinished = {".site_2026-12-01.xml.Ab3dEf9h", ".site_" + export_date() +
                                                                  ".xml.zz"
                                                                  "zzzzzz"};
    const Args kept = {".site_2026-12-02.xml.linkLink", ".site_2026-12-03.xml.folder12",
                       ".site_2026-12-01.xml.Ab3dEf9", "site_2026-12-01.xml", ".other"};
    for (const std::string& folder : {out_, send_}) {
        for (const auto& name : unfinished) {
            write_file(folder + "/" + name, "partial");
        }
        ASSERT_EQ(::symlink(victim.c_str(), (folder + "/" + kept[0]).c_str()), 0);
        ASSERT_EQ(::mkdir((folder + "/" + kept[1]).c_str(), 0700), 0);
        for (std::size_t i = 2; i < kept.size(); ++i) {
            write_file(folder + "/" + kept[i], "kept");
        }
    }
    const std::string date = export_today();
    Args expected = kept;
    expected.push_back("site_" + date + ".xml");
    std::sort(expected.begin(), expected.end());
    for (const std::string& folder : {out_, send_}) {
        SCOPED_TRACE(folder);
        Args entries = folder_entries(folder);
        std::sort(entries.begin(), entries.end());
        EXPECT_EQ(entries, expected);
    }
    EXPECT_EQ(read_file(victim), "not the collector's");
    EXPECT_EQ(read_file(send_ + "/site_" + date + ".xml"), client_output("measurement"));
}

TEST(ExportText, TableNameIsOneBackquotedIdentifier) {
    EXPECT_EQ(quoted_identifier("measurement"), "`measurement`");
    EXPECT_EQ(quoted_identifier("a`b"), "`a``b`");
    EXPECT_EQ(quoted_identifier("``"), "``````");
    EXPECT_EQ(quoted_identifier("x`; DROP TABLE y; --"), "`x``; DROP TABLE y; --`");
    EXPECT_EQ(quoted_identifier(""), "``");
}

TEST_F(Export, FilePathIsFolderStemDateAndExtension) {
    configure("SAVEDATA = /data/out\nFILENAME = site\nFILEEXTEND = xml\n");
    EXPECT_EQ(export_file_path("2012-03-04"), "/data/out/site_2012-03-04.xml");
    configure("SAVEDATA = /data/out\nFILENAME = site\n");
    EXPECT_EQ(export_file_path("2012-03-04"), "/data/out/site_2012-03-04.");
    configure("");
    EXPECT_EQ(export_file_path("2012-03-04"), "/_2012-03-04.");
}

TEST(ExportText, DateIsTodaysLocalDate) {
    char expected[16];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    std::strftime(expected, sizeof expected, "%Y-%m-%d", &local);
    const std::string date = export_date();
    EXPECT_EQ(date.size(), 10u);
    if (date != expected) {
        EXPECT_EQ(export_date(), date) << "unless midnight passed";
    }
}

TEST_F(Export, WritesTheNewestRowAsTheClientPrintsItAndCopiesIt) {
    ASSERT_EQ(store_record(make_record("2012-03-04", "10:00", "first")), 1);
    ASSERT_EQ(store_record(make_record("2012-03-05", "10:00", "second")), 1);
    ASSERT_EQ(store_record(make_record("2012-03-06", "10:00", "third")), 1);
    const mode_t old_mask = ::umask(022);
    const std::string date = export_today();
    ::umask(old_mask);

    const std::string file = out_ + "/site_" + date + ".xml";
    const std::string content = read_file(file);
    EXPECT_EQ(content, client_output("measurement"));
    EXPECT_NE(content.find("<field name=\"stopdate\">2012-03-06</field>"), std::string::npos)
        << content;
    EXPECT_NE(content.find("<field name=\"filter\">third-filter</field>"), std::string::npos);
    EXPECT_EQ(content.find("2012-03-05"), std::string::npos);
    EXPECT_EQ(content.find("first"), std::string::npos);
    EXPECT_EQ(read_file(send_ + "/site_" + date + ".xml"), content);
    EXPECT_EQ(folder_entries(out_), Args{"site_" + date + ".xml"});

    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(folder_entries(tmp_), Args{}); // the password file is gone
    EXPECT_EQ(logged(), Args{});
}

TEST_F(Export, SameDayExportReplacesFileAndCopy) {
    ASSERT_EQ(store_record(make_record("2012-03-04", "10:00", "first")), 1);
    const std::string date = export_date();
    const std::string name = "site_" + date + ".xml";
    const std::string junk(20000, 'j');
    write_file(out_ + "/" + name, junk);
    write_file(send_ + "/" + name, junk);
    export_today();
    const std::string first = read_file(out_ + "/" + name);
    EXPECT_EQ(first, client_output("measurement"));
    EXPECT_EQ(read_file(send_ + "/" + name), first);

    ASSERT_EQ(store_record(make_record("2012-03-05", "10:00", "second")), 1);
    export_today();
    const std::string second = read_file(out_ + "/" + name);
    EXPECT_NE(second, first);
    EXPECT_NE(second.find("second-filter"), std::string::npos);
    EXPECT_EQ(second.find("first-filter"), std::string::npos);
    EXPECT_EQ(read_file(send_ + "/" + name), second);
}

TEST_F(Export, EmptyExtensionGivesANameEndingInADot) {
    configure("SAVEDATA = " + out_ + "\nSENDDATA = " + send_ + "\nFILENAME = site\n");
    ASSERT_EQ(store_record(make_record("2012-03-04")), 1);
    const std::string date = export_today();
    EXPECT_EQ(folder_entries(out_), Args{"site_" + date + "."});
    EXPECT_EQ(read_file(send_ + "/site_" + date + "."), client_output("measurement"));
}

TEST_F(Export, ShellCharactersInSettingsArriveAsOneArgument) {
    // port.cfg takes values of at most 31 characters.
    const std::string odd = ";`id`$(i)'\"*|&";
    const std::string out = dir_.file("o" + odd);
    const std::string send = dir_.file("s" + odd);
    ASSERT_EQ(::mkdir(out.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(send.c_str(), 0700), 0);
    configure("SAVEDATA = " + out + "\nSENDDATA = " + send + "\nFILENAME = f;`id`$(id)|\n" +
              "FILEEXTEND = x;*\n");
    ASSERT_EQ(store_record(make_record("2012-03-04")), 1);
    const std::string date = export_today();
    const std::string name = "f;`id`$(id)|_" + date + ".x;*";
    EXPECT_EQ(folder_entries(out), Args{name});
    EXPECT_EQ(read_file(out + "/" + name), client_output("measurement"));
    EXPECT_EQ(folder_entries(send), Args{name});
    EXPECT_EQ(read_file(send + "/" + name), read_file(out + "/" + name));
}

TEST_F(Export, ReadsTheTableNamedInTheSettings) {
    int day = 1;
    for (const std::string table : {"other", "m`x", "`"}) {
        SCOPED_TRACE(table);
        const std::string stored_date = "2012-03-0" + std::to_string(day++);
        const std::string id = quoted_identifier(table);
        db_exec("CREATE TABLE " + id + " LIKE `measurement`");
        db_exec("INSERT INTO " + id + " SELECT * FROM `measurement`");
        db_exec("INSERT INTO " + id + " (" + record_column_list() +
                ") VALUES ('in-other','b','c','d','1999-01-01','f','g','h','i','j','k','l')");
        ASSERT_EQ(store_record(make_record(stored_date, "10:00", table + "-stored")), 1);
        use("LOCAL_TABS = " + table + "\n");
        const std::string date = export_today();
        const std::string content = read_file(out_ + "/site_" + date + ".xml");
        EXPECT_EQ(content, client_output(table));
        EXPECT_NE(content.find("in-other"), std::string::npos) << content;
        EXPECT_EQ(content.find("-stored"), std::string::npos) << content;
        db_exec("DROP TABLE " + id);
    }
}

// Where SENDDATA leads the copy, and the one line on standard error for each file that is not
// made. "@" in a setting or an expected text is the test's folder, "%D" the day's date.
TEST_F(Export, HandOffGoesWhereSendDataLeadsAndEveryFileNotMadeLeavesALine) {
    struct Case {
        const char* name;
        const char* save;   // SAVEDATA
        const char* send;   // SENDDATA
        const char* link;   // a link made at this path to @/v first, unless empty
        const char* copy;   // where the copy must be, unless empty
        const char* absent; // what must not exist afterwards, unless empty
        std::vector<const char*> lines;
    };
    // Settings hold at most 31 characters: short names.
    const Case cases[] = {
        {"folder", "@/o", "@/s", "", "@/s/site_%D.xml", "", {}},
        {"file name in an existing folder",
         "@/o",
         "@/s/l.xml",
         "",
         "@/s/l.xml",
         "@/s/site_%D.xml",
         {}},
        {"link at the file name", "@/o", "@/s/l.xml", "@/s/l.xml", "@/s/l.xml", "", {}},
        {"link to nothing at the file name", "@/o", "@/s/l.xml", "@/s/l.xml", "@/s/l.xml", "", {}},
        {"link to a folder as SENDDATA", "@/o", "@/t", "@/t", "@/v/site_%D.xml", "", {}},
        {"missing parent folder",
         "@/o",
         "@/g/h",
         "",
         "",
         "@/g",
         {"cp: cannot create regular file '@/g/h': No such file or directory\n"}},
        {"missing parent with a trailing slash",
         "@/o",
         "@/g/",
         "",
         "",
         "@/g",
         {"cp: cannot create regular file '@/g/': No such file or directory\n"}},
        {"missing export folder",
         "@/g",
         "@/s",
         "",
         "",
         "@/s/site_%D.xml",
         {"run: cannot create regular file '@/g/site_%D.xml': No such file or directory\n",
          "cp: cannot stat '@/g/site_%D.xml': No such file or directory\n"}},
        {"neither folder",
         "@/g",
         "@/g/h",
         "",
         "",
         "@/g",
         {"run: cannot create regular file '@/g/site_%D.xml': No such file or directory\n",
          "cp: cannot stat '@/g/site_%D.xml': No such file or directory\n"}},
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
        ASSERT_EQ(::mkdir(fill("@/o").c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(fill("@/s").c_str(), 0700), 0);
        const std::string victim = fill("@/v");
        const bool to_nothing = std::string_view(c.name).find("nothing") != std::string::npos;
        const bool to_folder = std::string_view(c.name).find("a folder") != std::string::npos;
        if (to_folder) {
            ASSERT_EQ(::mkdir(victim.c_str(), 0700), 0);
        } else if (!to_nothing) {
            write_file(victim, "not the collector's");
        }
        if (*c.link != '\0') {
            ASSERT_EQ(::symlink(victim.c_str(), fill(c.link).c_str()), 0);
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
        if (*c.copy != '\0') {
            const std::string copy = fill(c.copy);
            struct stat st {};
            ASSERT_EQ(::lstat(copy.c_str(), &st), 0) << copy;
            EXPECT_TRUE(S_ISREG(st.st_mode)) << copy << " is still a link";
            EXPECT_EQ(read_file(copy), expected);
            // Nothing but the copy beside it: its new file took the name.
            const std::string folder = copy.substr(0, copy.rfind('/'));
            for (const std::string& entry : folder_entries(folder)) {
                EXPECT_EQ(entry.rfind('.', 0), std::string::npos) << "left behind: " << entry;
            }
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

// SENDDATA's own name, in a folder that is not the collector's: what a killed run left of that
// name goes, other hidden files there stay.
TEST_F(Export, HandOffFileNameRemovesOnlyItsOwnUnfinishedFiles) {
    ASSERT_EQ(store_record(make_record("2012-03-04")), 1);
    use("SENDDATA = " + send_ + "/l.xml\n");
    const Args left = {".l.xml.Ab3dEf9h"};
    const Args kept = {".l.xml.Ab3dEf9", ".other.xml.Ab3dEf9h", ".site_2026-12-01.xml.Ab3dEf9h"};
    for (const auto& name : left) {
        write_file(send_ + "/" + name, "partial");
    }
    for (const auto& name : kept) {
        write_file(send_ + "/" + name, "kept");
    }
    export_today();
    Args found = folder_entries(send_);
    std::sort(found.begin(), found.end());
    Args want = kept;
    want.push_back("l.xml");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(found, want);
}

// The copy reads the export file without following a link there: a link put at the export's
// name (the client failed, so the run wrote no new file) hands nothing over.
TEST_F(Export, LinkAtTheExportNameIsNotHandedOver) {
    ASSERT_EQ(store_record(make_record("2012-03-04")), 1);
    use("LOCAL_PASS = wrong\n");
    const std::string victim = dir_.file("victim");
    write_file(victim, "not the collector's");
    const std::string name = "site_" + export_date() + ".xml";
    ASSERT_EQ(::symlink(victim.c_str(), (out_ + "/" + name).c_str()), 0);
    StderrCapture err(dir_.file("stderr"));
    export_today();
    const std::string text = err.text();
    EXPECT_NE(text.find("cp: cannot stat '" + out_ + "/" + name + "': Too many levels"),
              std::string::npos)
        << text;
    EXPECT_EQ(folder_entries(send_), Args{});
}

// Nothing to copy (a folder has the export file's name): the hand-off file stays as it was, no
// new file is left, and both files that were not made leave their line.
TEST_F(Export, UncopyableExportLeavesTheEarlierHandOffFileAndNoNewFile) {
    ASSERT_EQ(store_record(make_record("2012-03-04")), 1);
    const std::string name = "site_" + export_date() + ".xml";
    ASSERT_EQ(::mkdir((out_ + "/" + name).c_str(), 0700), 0);
    write_file(send_ + "/" + name, "earlier content");
    StderrCapture err(dir_.file("stderr"));
    export_today();
    const std::string text = err.text();
    EXPECT_EQ(text, "run: cannot create regular file '" + out_ + "/" + name +
                        "': Is a directory\ncp: cannot open '" + out_ + "/" + name +
                        "': not a regular file\n");
    EXPECT_EQ(read_file(send_ + "/" + name), "earlier content");
    EXPECT_EQ(folder_entries(send_), Args{name});
    EXPECT_EQ(folder_entries(out_), Args{name});
}

// A link where the hand-off copy belongs is replaced by the copy; its target stays as it was.
TEST_F(Export, LinkAtTheHandOffNameIsReplacedNotWrittenThrough) {
    ASSERT_EQ(store_record(make_record("2012-03-04")), 1);
    const std::string victim = dir_.file("victim");
    write_file(victim, "not the collector's");
    const std::string name = "site_" + export_date() + ".xml";
    ASSERT_EQ(::symlink(victim.c_str(), (send_ + "/" + name).c_str()), 0);
    export_today();
    EXPECT_EQ(read_file(victim), "not the collector's");
    struct stat st {};
    ASSERT_EQ(::lstat((send_ + "/" + name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read_file(send_ + "/" + name), client_output("measurement"));
}

TEST_F(Export, UnwritablePasswordFileStartsNoClientButTheCopy) {
    ::setenv("TMPDIR", dir_.file("no-such-tmp").c_str(), 1);
    ASSERT_EQ(store_record(make_record("2012-03-04")), 1);
    const std::string name = "site_" + export_date() + ".xml";
    write_file(out_ + "/" + name, "earlier content");
    export_today();
    EXPECT_EQ(read_file(out_ + "/" + name), "earlier content"); // no client, nothing replaced
    EXPECT_EQ(folder_entries(out_), Args{name});
    EXPECT_EQ(read_file(send_ + "/" + name), "earlier content");
}

TEST_F(Export, FailingClientLeavesTheEarlierFileAndTheCopyStillRuns) {
    use("LOCAL_PASS = wrong\n");
    ASSERT_EQ(store_record(make_record("2012-03-04")), 0); // the store cannot log in either
    const std::string name = "site_" + export_date() + ".xml";
    write_file(out_ + "/" + name, "earlier content");
    StderrCapture err(dir_.file("stderr"));
    export_today();
    EXPECT_NE(err.text().find("Access denied"), std::string::npos);
    EXPECT_EQ(read_file(out_ + "/" + name), "earlier content");
    EXPECT_EQ(folder_entries(out_), Args{name});
    EXPECT_EQ(read_file(send_ + "/" + name), "earlier content");
    EXPECT_EQ(folder_entries(tmp_), Args{});
}

TEST_F(Export, FailingClientWithoutAnEarlierFileLeavesNoFile) {
    use("LOCAL_PASS = wrong\n");
    StderrCapture err(dir_.file("stderr"));
    export_today();
    EXPECT_EQ(folder_entries(out_), Args{});
    EXPECT_EQ(folder_entries(send_), Args{});
    EXPECT_EQ(folder_entries(tmp_), Args{});
}

// Every character a password can hold reaches the client unchanged through the option file.
TEST_F(Export, ClientLogsInWithPasswordsOfEveryKind) {
    const std::vector<std::string> passwords = {"\\",
                                                "\"",
                                                "'",
                                                "#",
                                                "a\"#b",
                                                "a'#b",
                                                "ends\\",
                                                "\\\"",
                                                "a\\nb",
                                                "\"quoted\"",
                                                ";x`y`",
                                                "p=q=r",
                                                "[client]",
                                                "\\\\\\",
                                                "#!\"$%&'()*+,-./:;<",
                                                "=>?@[\\]^_`{|}~"};
    ASSERT_EQ(store_record(make_record("2012-03-04")), 1);
    const std::string name = "site_" + export_date() + ".xml";
    const std::string expected = client_output("measurement");
    const std::string user = sql_text(test_db().user) + "@'localhost'";
    for (const auto& password : passwords) {
        SCOPED_TRACE(password);
        db_exec("ALTER USER " + user + " IDENTIFIED BY " + sql_text(password));
        use("LOCAL_PASS = " + password + "\n");
        ASSERT_EQ(run_settings().local_db_pass.view(), password);
        write_file(out_ + "/" + name, "");
        export_today();
        EXPECT_EQ(read_file(out_ + "/" + name), expected);
    }
    db_exec("ALTER USER " + user + " IDENTIFIED BY " + sql_text(test_db().password));
    EXPECT_EQ(folder_entries(tmp_), Args{});
}

// The running client of this process: its argument vector and environment from /proc.
struct ChildView {
    int pid = 0;
    Args argv;
    std::string environ_text;
};

bool find_client(ChildView& view) {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        return false;
    }
    bool found = false;
    while (const dirent* e = ::readdir(proc)) {
        const std::string pid = e->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const std::string stat = read_file("/proc/" + pid + "/stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        int ppid = 0;
        char state = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2 ||
            ppid != ::getpid()) {
            continue;
        }
        const std::string cmdline = read_file("/proc/" + pid + "/cmdline");
        Args argv;
        for (std::size_t at = 0; at < cmdline.size();) {
            const auto end = cmdline.find('\0', at);
            argv.push_back(cmdline.substr(at, end - at));
            at = end == std::string::npos ? cmdline.size() : end + 1;
        }
        if (!argv.empty() && argv[0] == "/usr/bin/mysql") {
            view.pid = std::stoi(pid);
            view.argv = argv;
            view.environ_text = read_file("/proc/" + pid + "/environ");
            found = true;
            break;
        }
    }
    ::closedir(proc);
    return found;
}

TEST_F(Export, PasswordFileIsPrivateWhileTheClientRunsAndGoneAfterwards) {
    ASSERT_EQ(store_record(make_record("2012-03-04")), 1);
    // Holding the table locked keeps the client waiting inside its statement.
    MysqlPtr lock = admin_session();
    ASSERT_TRUE(lock);
    ASSERT_EQ(mysql_query(lock.get(), "LOCK TABLES `measurement` WRITE"), 0)
        << mysql_error(lock.get());

    std::thread exporter([] { export_records(); });
    ChildView client;
    Args files;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
        files = folder_entries(tmp_);
        if (!files.empty() && find_client(client)) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_NE(client.pid, 0) << "the client did not start";
    if (client.pid != 0 && files.size() == 1) {
        const std::string path = tmp_ + "/" + files[0];
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(client.argv, client_arguments(path));
        EXPECT_EQ(read_file(path), "[client]\npassword=" + option_file_quoted(test_db().password) +
                                       "\ndefault-character-set=\"latin1\"\n");
        for (const auto& a : client.argv) {
            EXPECT_EQ(a.find(test_db().password), std::string::npos) << a;
        }
        EXPECT_EQ(client.environ_text.find(test_db().password), std::string::npos);
        EXPECT_EQ(client.environ_text.find("MYSQL_PWD="), std::string::npos);
    } else {
        ADD_FAILURE() << "expected one password file, found " << files.size();
    }
    lock.reset(); // the client goes on and ends
    exporter.join();
    EXPECT_EQ(folder_entries(tmp_), Args{});
    EXPECT_EQ(read_file(out_ + "/site_" + export_date() + ".xml"), client_output("measurement"));
}

} // namespace
