// The export file, the hand-off copy and the two programs, with the real /usr/bin/mysql and
// /bin/cp against the private server.
#include "export_fixture.hpp"

#include <mysql.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// The settings reach the client as they stand, each value in one argument with its option: a
// user, a password, a database and a table whose names begin with a dash (which the client would
// otherwise take for an option) and hold the shell's characters log in and read that table.
TEST_F(Export, OddNamesOfUserDatabaseAndTableReachTheClientAsTheyStand) {
    // Each name starts with a dash, so a name passed as an argument apart from its option would
    // itself be read as an option. The backquotes, $(id) and semicolon would run commands if a
    // shell ever saw the text.
    const std::string user = "-u;`id`$(id)|&'\"";
    const std::string password = "-p#;`x`'\"\\";
    const std::string database = "-d#b\\x";
    const std::string table = "-t`x``";
    // The DROP, CREATE and GRANT statements below share this one quoted text, so they all mean the
    // same account.
    const std::string account = sql_text(user) + "@'localhost'";
    const std::string in_database = quoted_identifier(database) + ".";
    // A failed ASSERT further down returns before the drops at the end. IF EXISTS clears what such
    // a run left and is silent when there is nothing.
    db_exec("DROP USER IF EXISTS " + account);
    db_exec("DROP DATABASE IF EXISTS " + quoted_identifier(database));
    db_exec("CREATE DATABASE " + quoted_identifier(database));
    // LIKE copies the columns of `measurement`, so the export statement fits this table unchanged.
    // The row added next is its sole row, and its marker odd-names can come from nowhere else.
    db_exec("CREATE TABLE " + in_database + quoted_identifier(table) + " LIKE `measurement`");
    db_exec("INSERT INTO " + in_database + quoted_identifier(table) + " (" + record_column_list() +
            ") VALUES ('odd-names','b','c','d','1999-01-01','f','g','h','i','j','k','l')");
    db_exec("CREATE USER " + account + " IDENTIFIED BY " + sql_text(password));
    // A grant's database is a pattern, in which a backslash escapes: doubled, it is itself.
    db_exec("GRANT SELECT ON " + quoted_identifier("-d#b\\\\x") + ".* TO " + account);
    // use() writes the folders and file name again ahead of these lines, because configure()
    // replaces the settings as a whole.
    use("LOCAL_USER = " + user + "\nLOCAL_PASS = " + password + "\nLOCAL_BASE = " + database +
        "\nLOCAL_TABS = " + table + "\n");
    // Checked before the export, so that a value cut or altered while the settings are read shows
    // up here and not as a failed login later.
    ASSERT_EQ(run_settings().local_db_user.view(), user);
    ASSERT_EQ(run_settings().local_db_name.view(), database);
    ASSERT_EQ(run_settings().local_db_table.view(), table);
    // The capture swaps descriptor 2 itself, which child processes inherit, so messages of the
    // client and of cp are caught along with the run's own.
    StderrCapture err(dir_.file("stderr"));
    const std::string date = export_today();
    EXPECT_EQ(err.text(), "");
    const std::string content = read_file(out_ + "/site_" + date + ".xml");
    EXPECT_NE(content.find("odd-names"), std::string::npos) << content;
    // The expected text comes from a root login that names the database explicitly, so it does not
    // depend on the account under test.
    EXPECT_EQ(content, client_output(table, database));
    EXPECT_EQ(read_file(send_ + "/site_" + date + ".xml"), content);
    db_exec("DROP USER " + account);
    db_exec("DROP DATABASE " + quoted_identifier(database));
}

TEST_F(Export, UnfinishedNamesAreTheHiddenNewFilesOfAnyDay) {
    // One file name judged under one set of settings; the same name can be unfinished under one
    // set and foreign under another.
    struct Case {
        const char* settings;
        const char* name;
        bool unfinished;
    };
    // A match needs a dot, the last path part of FILENAME, an underscore, a date of digits and
    // dashes, a dot, FILEEXTEND, a dot and eight letters or digits. Ab3dEf9h has eight and passes;
    // Ab3dEf9 with seven, Ab3dEf9h0 with nine and Ab3dEf9- with a dash fail. An empty extension
    // keeps both its dots, hence "01..Ab3dEf9h", and an empty stem gives "._2026".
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
    // Nothing carries over between cases: those that set FILENAME alone expect an empty extension,
    // although xml was set just before.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.settings) + c.name);
        configure(c.settings);
        EXPECT_EQ(is_unfinished_name(c.name), c.unfinished);
    }
}

// Each backquote inside the name is doubled and one is put at either end: two backquotes become
// four, and with the enclosing pair six. An empty name still yields the pair.
TEST(ExportText, TableNameIsOneBackquotedIdentifier) {
    EXPECT_EQ(quoted_identifier("measurement"), "`measurement`");
    EXPECT_EQ(quoted_identifier("a`b"), "`a``b`");
    EXPECT_EQ(quoted_identifier("``"), "``````");
    // The doubled backquote does not end the identifier, so the DROP TABLE after it remains part
    // of the name.
    EXPECT_EQ(quoted_identifier("x`; DROP TABLE y; --"), "`x``; DROP TABLE y; --`");
    EXPECT_EQ(quoted_identifier(""), "``");
}

// The slash, underscore and dot are written even when the settings around them are empty, so empty
// settings give "/_2012-03-04.". The path is put together as text; /data/out need not exist.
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
    // The sign in these zone names is reversed: Etc/GMT-14 is 14 hours ahead of UTC, Etc/GMT+12 is
    // 12 behind. At 11:00 UTC on the 5th the first has 01:00 on the 6th and the second 23:00 on
    // the 4th.
    const Zone zones[] = {{"Etc/GMT-14", 14}, {"Etc/GMT+12", -12}};
    const char* old = std::getenv("TZ");
    // Copied into a string, since the setenv calls below may invalidate the pointer getenv
    // returned.
    const std::string old_tz = old != nullptr ? old : "";
    // Shifts the clock by the offset and reads it as UTC, so the expected date does not pass
    // through TZ, the very setting under test.
    const auto date_at = [](int offset_hours) {
        const std::time_t shifted = std::time(nullptr) + std::time_t{3600} * offset_hours;
        std::tm t{};
        ::gmtime_r(&shifted, &t);
        // Three ints of up to 11 characters, two dashes and the ending null make at most 36, so no
        // value of the fields is cut off.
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
        // The date is taken on both sides of the run and either is accepted, so a midnight passing
        // in this zone does not fail the test.
        const std::string before = date_at(zone.offset_hours);
        export_records();
        const std::string after = date_at(zone.offset_hours);
        const Args found = folder_entries(out_);
        // Anything but exactly one file gives an empty name, which fails the check below instead
        // of indexing an empty list.
        const std::string name = found.size() == 1 ? found[0] : std::string();
        EXPECT_TRUE(name == "site_" + before + ".xml" || name == "site_" + after + ".xml")
            << name << ", not the date " << before;
        EXPECT_EQ(folder_entries(send_), found);
        // Added on every pass, even when empty, so both elements exist for the comparison at the
        // end.
        names.push_back(name);
        // Both folders must be empty again before the next zone, or its run would find two files.
        for (const std::string& folder : {out_, send_}) {
            ::unlink((folder + "/" + name).c_str());
        }
    }
    // TZ belongs to the whole process, so it is put back for the tests that follow; tzset makes
    // the C library read it again.
    if (old_tz.empty()) {
        ::unsetenv("TZ");
    } else {
        ::setenv("TZ", old_tz.c_str(), 1);
    }
    ::tzset();
    EXPECT_NE(names[0], names[1]);
}

TEST_F(Export, WritesTheNewestRowAsTheClientPrintsItAndCopiesIt) {
    // The rows go in with rising dates, so the third is the newest by date and by order of
    // insertion alike.
    ASSERT_EQ(store_record(make_record("2012-03-04", "10:00", "first")), 1);
    ASSERT_EQ(store_record(make_record("2012-03-05", "10:00", "second")), 1);
    ASSERT_EQ(store_record(make_record("2012-03-06", "10:00", "third")), 1);
    // The mode expected below, 0644, is 0666 less this mask. Setting the mask here keeps the
    // result independent of the one the tests were started with.
    const mode_t old_mask = ::umask(022);
    const std::string date = export_today();
    ::umask(old_mask);

    const std::string file = out_ + "/site_" + date + ".xml";
    const std::string content = read_file(file);
    // client_output uses the same export_statement as the run, so equality alone would not notice
    // a statement that picks the wrong row. The searches that follow pin the content: the third
    // row is there, the other two are not.
    EXPECT_EQ(content, client_output("measurement"));
    EXPECT_NE(content.find("<field name=\"stopdate\">2012-03-06</field>"), std::string::npos)
        << content;
    EXPECT_NE(content.find("<field name=\"filter\">third-filter</field>"), std::string::npos);
    EXPECT_EQ(content.find("2012-03-05"), std::string::npos);
    EXPECT_EQ(content.find("first"), std::string::npos);
    EXPECT_EQ(read_file(send_ + "/site_" + date + ".xml"), content);
    // Exactly one entry also means that no hidden new file was left beside the export.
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
    // Writing over the old file without cutting it short would leave a tail of j's behind the XML
    // and fail the comparisons.
    const std::string junk(20000, 'j');
    write_file(out_ + "/" + name, junk);
    write_file(send_ + "/" + name, junk);
    export_today();
    const std::string first = read_file(out_ + "/" + name);
    EXPECT_EQ(first, client_output("measurement"));
    EXPECT_EQ(read_file(send_ + "/" + name), first);

    // The second round replaces files the export made itself, where the first replaced foreign
    // ones.
    ASSERT_EQ(store_record(make_record("2012-03-05", "10:00", "second")), 1);
    export_today();
    const std::string second = read_file(out_ + "/" + name);
    EXPECT_NE(second, first);
    EXPECT_NE(second.find("second-filter"), std::string::npos);
    EXPECT_EQ(second.find("first-filter"), std::string::npos);
    EXPECT_EQ(read_file(send_ + "/" + name), second);
}

TEST_F(Export, EmptyExtensionGivesANameEndingInADot) {
    // Calls configure directly, since use() would set FILEEXTEND to xml.
    configure("SAVEDATA = " + out_ + "\nSENDDATA = " + send_ + "\nFILENAME = site\n");
    ASSERT_EQ(store_record(make_record("2012-03-04")), 1);
    const std::string date = export_today();
    EXPECT_EQ(folder_entries(out_), Args{"site_" + date + "."});
    EXPECT_EQ(read_file(send_ + "/site_" + date + "."), client_output("measurement"));
}

TEST_F(Export, ShellCharactersInSettingsArriveAsOneArgument) {
    // port.cfg takes values of at most 31 characters.
    const std::string odd = ";`id`$(i)'\"*|&";
    // The odd text has 14 characters, 15 with its letter, which leaves 16 of the 31 for the test
    // folder's path and the slash.
    const std::string out = dir_.file("o" + odd);
    const std::string send = dir_.file("s" + odd);
    ASSERT_EQ(::mkdir(out.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(send.c_str(), 0700), 0);
    configure("SAVEDATA = " + out + "\nSENDDATA = " + send + "\nFILENAME = f;`id`$(id)|\n" +
              "FILEEXTEND = x;*\n");
    ASSERT_EQ(store_record(make_record("2012-03-04")), 1);
    const std::string date = export_today();
    const std::string name = "f;`id`$(id)|_" + date + ".x;*";
    // One entry with exactly this name shows that nothing was split at the semicolon or bar, and
    // that neither `id` nor the star was expanded.
    EXPECT_EQ(folder_entries(out), Args{name});
    EXPECT_EQ(read_file(out + "/" + name), client_output("measurement"));
    EXPECT_EQ(folder_entries(send), Args{name});
    EXPECT_EQ(read_file(send + "/" + name), read_file(out + "/" + name));
}

TEST_F(Export, ReadsTheTableNamedInTheSettings) {
    int day = 1;
    for (const std::string table : {"other", "m`x", "`"}) {
        SCOPED_TRACE(table);
        // The three passes store 2012-03-01, 2012-03-02 and 2012-03-03, a date of its own for
        // each.
        const std::string stored_date = "2012-03-0" + std::to_string(day++);
        const std::string id = quoted_identifier(table);
        db_exec("CREATE TABLE " + id + " LIKE `measurement`");
        // Brings over the rows that earlier passes stored, so the in-other row has older ones to
        // win against; in the first pass there are none.
        db_exec("INSERT INTO " + id + " SELECT * FROM `measurement`");
        db_exec("INSERT INTO " + id + " (" + record_column_list() +
                ") VALUES ('in-other','b','c','d','1999-01-01','f','g','h','i','j','k','l')");
        // From the second pass on, LOCAL_TABS still names the table dropped at the end of the pass
        // before, yet the store must succeed: it is not meant to go by that setting. The "-stored"
        // text marks a row the export must not show.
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

// The copy reads the export file without following a link there: a link put at the export's
// name (the client failed, so the run wrote no new file) hands nothing over.
TEST_F(Export, LinkAtTheExportNameIsNotHandedOver) {
    // Stored before the password is spoiled, because the store logs in with the same settings.
    ASSERT_EQ(store_record(make_record("2012-03-04")), 1);
    use("LOCAL_PASS = wrong\n");
    const std::string victim = dir_.file("victim");
    write_file(victim, "not the collector's");
    const std::string name = "site_" + export_date() + ".xml";
    ASSERT_EQ(::symlink(victim.c_str(), (out_ + "/" + name).c_str()), 0);
    StderrCapture err(dir_.file("stderr"));
    export_today();
    const std::string text = err.text();
    // "Too many levels" starts the system's text for ELOOP, the error for opening a link with
    // O_NOFOLLOW. The text is searched, not compared whole, because the client's refused login is
    // reported there too.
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
    // Without its password file the client is not started, but the copy is a step of its own and
    // hands over whatever stands at the day's name, here the earlier content.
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
    // The new file of the failed client must be gone too, not just kept from taking the name.
    EXPECT_EQ(folder_entries(out_), Args{name});
    EXPECT_EQ(read_file(send_ + "/" + name), "earlier content");
    EXPECT_EQ(folder_entries(tmp_), Args{});
}

TEST_F(Export, FailingClientWithoutAnEarlierFileLeavesNoFile) {
    use("LOCAL_PASS = wrong\n");
    StderrCapture err(dir_.file("stderr"));
    export_today();
    // A failed client must not leave an empty or partial export, and with no export there is
    // nothing for the copy to hand over.
    EXPECT_EQ(folder_entries(out_), Args{});
    EXPECT_EQ(folder_entries(send_), Args{});
    EXPECT_EQ(folder_entries(tmp_), Args{});
}

// Every character a password can hold reaches the client unchanged through the option file.
TEST_F(Export, ClientLogsInWithPasswordsOfEveryKind) {
    // Backslash, double quote and # have a meaning in an option file, so they appear alone, in the
    // middle and at the end. "a\\nb" is a backslash and an n, which must not turn into a line
    // break. The last two entries hold all 32 ASCII punctuation characters between them, one more
    // than a single setting can take.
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
    // No row is stored after this, so one expected text serves every password.
    const std::string expected = client_output("measurement");
    const std::string user = sql_text(test_db().user) + "@'localhost'";
    for (const auto& password : passwords) {
        SCOPED_TRACE(password);
        // Server and settings must change together, or the client could not log in.
        db_exec("ALTER USER " + user + " IDENTIFIED BY " + sql_text(password));
        use("LOCAL_PASS = " + password + "\n");
        // Tells a password damaged by the settings reader from one damaged in the option file.
        ASSERT_EQ(run_settings().local_db_pass.view(), password);
        // Empties the export of the pass before; otherwise a failed login would leave that file in
        // place and the comparison would still succeed.
        write_file(out_ + "/" + name, "");
        export_today();
        EXPECT_EQ(read_file(out_ + "/" + name), expected);
    }
    // This is the account test_db() hands out, so its own password has to be restored.
    db_exec("ALTER USER " + user + " IDENTIFIED BY " + sql_text(test_db().password));
    EXPECT_EQ(folder_entries(tmp_), Args{});
}

// The running client of this process: its argument vector and environment from /proc.
struct ChildView {
    // Zero means that no client was found.
    int pid = 0;
    Args argv;
    // The raw block, with its entries separated by null characters; searching it as a std::string
    // passes over them.
    std::string environ_text;
};

// Looks for a direct child of this process whose first argument is the client's path, and fills
// the view just when it finds one. A child that has been forked but has not yet started the client
// still shows this process's arguments and is passed over, so the caller has to ask repeatedly.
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
        // The command name stands in parentheses and may itself hold spaces or a closing one, so
        // the fields are counted from the last: "812 (a) b) S 700" gives state S and parent 700.
        // Text without a parenthesis is skipped.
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
        // Each argument ends with a null character. For "/usr/bin/mysql" and "--xml" the ends are
        // at 14 and 20, and at moves from 0 to 15 to 21, the size. Without a final null, substr
        // stops at the end of the text.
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
    // The lock belongs to this session and makes the SELECT of any other session wait, so the row
    // had to be stored beforehand.
    ASSERT_EQ(mysql_query(lock.get(), "LOCK TABLES `measurement` WRITE"), 0)
        << mysql_error(lock.get());

    // The export waits for its client, and the client for the lock held here, so it needs a thread
    // of its own while this one looks on.
    std::thread exporter([] { export_records(); });
    ChildView client;
    Args files;
    // Asks every 20 milliseconds for up to two minutes; the steady clock is not moved by a change
    // of the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
        files = folder_entries(tmp_);
        // Both must be seen in the same round, the file first, so that files still holds its name
        // when the loop ends.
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
        // The mask 07777 takes in the set-id and sticky bits as well, so the mode must be 0600 and
        // nothing more.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, ::geteuid());
        // The option file comes first, the only place where the client reads one from.
        ASSERT_GE(client.argv.size(), 2u);
        EXPECT_EQ(client.argv[1], "--defaults-extra-file=" + path);
        // The password in the client's group (that the client logs in with it, the export
        // below shows), and the store's character set.
        const std::string text = read_file(path);
        // rfind from position 0 can match at the start alone, so the group line has to open the
        // file.
        EXPECT_EQ(text.rfind("[client]\npassword=\"", 0), 0u) << text;
        EXPECT_NE(text.find("\"\ndefault-character-set=\"latin1\"\n"), std::string::npos) << text;
        // Other users of the machine can usually read a process's arguments, so the password may
        // not be part of any.
        for (const auto& a : client.argv) {
            EXPECT_EQ(a.find(test_db().password), std::string::npos) << a;
        }
        EXPECT_EQ(client.environ_text.find(test_db().password), std::string::npos);
        // MYSQL_PWD is the variable from which the client would take a password.
        EXPECT_EQ(client.environ_text.find("MYSQL_PWD="), std::string::npos);
    } else {
        ADD_FAILURE() << "expected one password file, found " << files.size();
    }
    // Closing the session releases the table lock. This has to come before join, which would
    // otherwise wait for a client that cannot finish.
    lock.reset(); // the client goes on and ends
    exporter.join();
    EXPECT_EQ(folder_entries(tmp_), Args{});
    // client_output reads the same table, so it too can run just after the lock is gone.
    EXPECT_EQ(read_file(out_ + "/site_" + export_date() + ".xml"), client_output("measurement"));
}

} // namespace
