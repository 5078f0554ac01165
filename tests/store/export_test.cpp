// The export file, the hand-off copy and the two programs, with the real /usr/bin/mysql and
// /bin/cp against the private server.
#include "export.hpp"

#include "measurement_store.hpp"
#include "process.hpp"
#include "store_fixture.hpp"

#include <mysql.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using Args = std::vector<std::string>;

// What the client itself prints, as the administrator, for the export statement of `table` in
// `database` (the test database unless given).
std::string client_output(const std::string& table, const std::string& database = "") {
    const ProcessResult r =
        run_process({"/usr/bin/mysql", "--user=root",
                     "--database=" + (database.empty() ? test_db().database : database),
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

// The settings reach the client as they stand, each value in one argument with its option: a
// user, a password, a database and a table whose names begin with a dash (which the client would
// otherwise take for an option) and hold the shell's characters log in and read that table.
TEST_F(Export, OddNamesOfUserDatabaseAndTableReachTheClientAsTheyStand) {
    const std::string user = "-u;`id`$(id)|&'\"";
    const std::string password = "-p#;`x`'\"\\";
    const std::string database = "-d#b\\x";
    const std::string table = "-t`x``";
    const std::string account = sql_text(user) + "@'localhost'";
    const std::string in_database = quoted_identifier(database) + ".";
    db_exec("DROP USER IF EXISTS " + account);
    db_exec("DROP DATABASE IF EXISTS " + quoted_identifier(database));
    db_exec("CREATE DATABASE " + quoted_identifier(database));
    db_exec("CREATE TABLE " + in_database + quoted_identifier(table) + " LIKE `measurement`");
    db_exec("INSERT INTO " + in_database + quoted_identifier(table) + " (" + record_column_list() +
            ") VALUES ('odd-names','b','c','d','1999-01-01','f','g','h','i','j','k','l')");
    db_exec("CREATE USER " + account + " IDENTIFIED BY " + sql_text(password));
    // A grant's database is a pattern, in which a backslash escapes: doubled, it is itself.
    db_exec("GRANT SELECT ON " + quoted_identifier("-d#b\\\\x") + ".* TO " + account);
    use("LOCAL_USER = " + user + "\nLOCAL_PASS = " + password + "\nLOCAL_BASE = " + database +
        "\nLOCAL_TABS = " + table + "\n");
    ASSERT_EQ(run_settings().local_db_user.view(), user);
    ASSERT_EQ(run_settings().local_db_name.view(), database);
    ASSERT_EQ(run_settings().local_db_table.view(), table);
    StderrCapture err(dir_.file("stderr"));
    const std::string date = export_today();
    EXPECT_EQ(err.text(), "");
    const std::string content = read_file(out_ + "/site_" + date + ".xml");
    EXPECT_NE(content.find("odd-names"), std::string::npos) << content;
    EXPECT_EQ(content, client_output(table, database));
    EXPECT_EQ(read_file(send_ + "/site_" + date + ".xml"), content);
    db_exec("DROP USER " + account);
    db_exec("DROP DATABASE " + quoted_identifier(database));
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

// The day in the file's name is the station's, in the zone the run starts in: two zones 26 hours
// apart, whose dates always differ, each name its own date. The dates are worked out from the
// calendar time and the zones' fixed offsets alone.
TEST_F(Export, FileIsNamedWithTheDateOfTheLocalZone) {
    struct Zone {
        const char* tz;
        int offset_hours;
    };
    const Zone zones[] = {{"Etc/GMT-14", 14}, {"Etc/GMT+12", -12}};
    const char* old = std::getenv("TZ");
    const std::string old_tz = old != nullptr ? old : "";
    const auto date_at = [](int offset_hours) {
        const std::time_t shifted = std::time(nullptr) + std::time_t{3600} * offset_hours;
        std::tm t{};
        ::gmtime_r(&shifted, &t);
        char day[40];
        (void)std::snprintf(day, sizeof day, "%04d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1,
                            t.tm_mday);
        return std::string(day);
    };
    ASSERT_EQ(store_record(make_record("2012-03-04")), 1);
    Args names;
    for (const Zone& zone : zones) {
        SCOPED_TRACE(zone.tz);
        ::setenv("TZ", zone.tz, 1);
        ::tzset();
        const std::string before = date_at(zone.offset_hours);
        export_records();
        const std::string after = date_at(zone.offset_hours);
        const Args found = folder_entries(out_);
        const std::string name = found.size() == 1 ? found[0] : std::string();
        EXPECT_TRUE(name == "site_" + before + ".xml" || name == "site_" + after + ".xml")
            << name << ", not the date " << before;
        EXPECT_EQ(folder_entries(send_), found);
        names.push_back(name);
        for (const std::string& folder : {out_, send_}) {
            ::unlink((folder + "/" + name).c_str());
        }
    }
    if (old_tz.empty()) {
        ::unsetenv("TZ");
    } else {
        ::setenv("TZ", old_tz.c_str(), 1);
    }
    ::tzset();
    EXPECT_NE(names[0], names[1]);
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
        // The option file comes first, the only place where the client reads one from.
        ASSERT_GE(client.argv.size(), 2u);
        EXPECT_EQ(client.argv[1], "--defaults-extra-file=" + path);
        // The password in the client's group (that the client logs in with it, the export
        // below shows), and the store's character set.
        const std::string text = read_file(path);
        EXPECT_EQ(text.rfind("[client]\npassword=\"", 0), 0u) << text;
        EXPECT_NE(text.find("\"\ndefault-character-set=\"latin1\"\n"), std::string::npos) << text;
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
