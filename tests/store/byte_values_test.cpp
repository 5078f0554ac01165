// Values holding any byte from 0x01 to 0xFF (a Latin-1 degree sign, line noise): stored as
// they came, found again byte for byte, exported as well-formed XML whatever the locale, and
// a table of the earlier utf8mb4 schema converted without losing a byte.
#include "export.hpp"
#include "hex_text.hpp"
#include "measurement_store.hpp"
#include "process.hpp"
#include "store_fixture.hpp"

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Args = std::vector<std::string>;

// Record `k` of a set that together carries every byte from 0x01 to 0xFF in every field:
// field j of record k holds 15 bytes starting at byte 1 + (15 * (k + j)) mod 255.
MeasurementRecord byte_record(int k) {
    MeasurementRecord r;
    for (std::size_t j = 0; j < kRecordColumns.size(); ++j) {
        std::string value;
        for (int i = 0; i < 15; ++i) {
            value += static_cast<char>(1 + (15 * (k + static_cast<int>(j)) + i) % 255);
        }
        r.*kRecordColumns[j].member = value;
    }
    return r;
}
constexpr int kByteRecords = 17; // 17 * 15 = 255

std::vector<std::string> stored_hex(const std::string& where) {
    const auto rows = db_rows("SELECT " + record_column_list("HEX(%s)") + " FROM measurement " +
                              where + " ORDER BY MeasurementId");
    std::vector<std::string> out;
    for (const auto& row : rows) {
        for (const auto& column : row) {
            out.push_back(column);
        }
    }
    return out;
}

std::vector<std::string> record_hex(const MeasurementRecord& r) {
    std::vector<std::string> out;
    for (const auto& column : record_columns(r)) {
        out.push_back(hex_of(column));
    }
    return out;
}

// What an XML reader must see for a value that the record carries: each byte as its Latin-1
// character, in UTF-8, a control byte that XML cannot hold as U+2400 plus the byte.
std::string seen_by_a_reader(std::string_view value) {
    std::string out;
    for (const char c : value) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x80) {
            out += static_cast<char>(0xC0 | (b >> 6));
            out += static_cast<char>(0x80 | (b & 0x3F));
        } else if (b >= 0x20 || b == '\t' || b == '\n' || b == '\r') {
            out += c;
        } else {
            out += "\xE2\x90";
            out += static_cast<char>(0x80 | b);
        }
    }
    return out;
}

class ByteValues : public DbTest {};

TEST_F(ByteValues, EveryByteIsStoredAsItCameAndFoundAgainExactly) {
    for (int k = 0; k < kByteRecords; ++k) {
        SCOPED_TRACE(k);
        const MeasurementRecord r = byte_record(k);
        ASSERT_EQ(store_record(r), 1);
        EXPECT_EQ(store_record(r), 0) << "the stored stop date is not found again";
    }
    EXPECT_EQ(logged(), Args{});
    std::vector<std::string> want;
    for (int k = 0; k < kByteRecords; ++k) {
        const auto hex = record_hex(byte_record(k));
        want.insert(want.end(), hex.begin(), hex.end());
    }
    EXPECT_EQ(stored_hex(""), want);
}

// Stop dates that a looser comparison would take for one: letter case in and beyond ASCII,
// a trailing blank, a byte the server might fold or drop.
TEST_F(ByteValues, StopDatesDifferingInOneByteAreDifferent) {
    const std::vector<std::string> dates = {"4.03.\xE9",  "4.03.\xC9",     "4.03.e",    "4.03.E",
                                            "4.03.\xE9 ", "4.03.\xE9\x01", "4.03.\xB0", "4.03.\xBA",
                                            "4.03.\x80",  "4.03.\x81",     "4.03.\xFF", "4.03.y"};
    for (const auto& date : dates) {
        SCOPED_TRACE(hex_of(date));
        EXPECT_EQ(store_record(make_record(date)), 1);
    }
    for (const auto& date : dates) {
        EXPECT_EQ(store_record(make_record(date)), 0) << hex_of(date);
    }
    EXPECT_EQ(rows().size(), dates.size());
    EXPECT_EQ(logged(), Args{});
}

// The schema itself refuses a second row of a stop date, whoever inserts it.
TEST_F(ByteValues, SchemaRefusesASecondRowOfAStopDate) {
    ASSERT_EQ(store_record(make_record("2012-03-04", "10:00", "first")), 1);
    const TestDb& t = test_db();
    EXPECT_EQ(sql_insert(make_record("2012-03-04", "11:00", "second"), kLocalDbHost,
                         t.database.c_str(), t.user.c_str(), t.password.c_str()),
              -1);
    const auto lines = logged();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("Write >Failed to add records: Error: Duplicate entry", 0), 0u)
        << lines[0];
    EXPECT_EQ(rows().size(), 1u);
}

// The export is read with a real XML reader (xmllint), in the locales a run may start in.
class ByteExport : public DbTest {
  protected:
    void SetUp() override {
        DbTest::SetUp();
        out_ = dir_.file("out");
        send_ = dir_.file("send");
        ASSERT_EQ(::mkdir(out_.c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(send_.c_str(), 0700), 0);
        configure("SAVEDATA = " + out_ + "\nSENDDATA = " + send_ +
                  "\nFILENAME = site\nFILEEXTEND = xml\n");
        for (const char* name : {"LANG", "LC_ALL", "LC_CTYPE"}) {
            const char* v = std::getenv(name);
            saved_.emplace_back(name, v != nullptr ? v : "", v != nullptr);
        }
    }
    void TearDown() override {
        for (const auto& [name, value, set] : saved_) {
            if (set) {
                ::setenv(name.c_str(), value.c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        DbTest::TearDown();
    }

    std::string out_, send_;
    std::vector<std::tuple<std::string, std::string, bool>> saved_;
};

TEST_F(ByteExport, EveryByteShowsAsItsLatin1CharacterInWellFormedXmlWhateverTheLocale) {
    struct Locale {
        const char* name;
        std::vector<std::pair<const char*, const char*>> env; // nullptr: unset
    };
    const std::vector<Locale> locales = {
        {"none", {{"LANG", nullptr}, {"LC_ALL", nullptr}, {"LC_CTYPE", nullptr}}},
        {"C", {{"LANG", nullptr}, {"LC_ALL", "C"}, {"LC_CTYPE", nullptr}}},
        {"C.UTF-8", {{"LANG", "C.UTF-8"}, {"LC_ALL", "C.UTF-8"}, {"LC_CTYPE", nullptr}}}};
    std::string first_file;
    for (int k = 0; k < kByteRecords; ++k) {
        const MeasurementRecord r = byte_record(k);
        ASSERT_EQ(store_record(r), 1);
        for (const auto& locale : locales) {
            SCOPED_TRACE(std::string("record ") + std::to_string(k) + ", locale " + locale.name);
            for (const auto& [name, value] : locale.env) {
                if (value != nullptr) {
                    ::setenv(name, value, 1);
                } else {
                    ::unsetenv(name);
                }
            }
            const std::string date = export_date();
            export_records();
            const std::string file = out_ + "/site_" + date + ".xml";
            const std::string content = read_file(file);
            EXPECT_EQ(read_file(send_ + "/site_" + date + ".xml"), content);

            ProcessOptions options;
            options.env_extra = {"LANG=C.UTF-8", "LC_ALL=C.UTF-8"};
            const ProcessResult check = run_process({"/usr/bin/xmllint", "--noout", file}, options);
            ASSERT_EQ(check.exit_status, 0) << check.err << "\n" << content;
            const Args columns = record_columns(r);
            for (std::size_t j = 0; j < kRecordColumns.size(); ++j) {
                const std::string name(kRecordColumns[j].name);
                const ProcessResult value =
                    run_process({"/usr/bin/xmllint", "--xpath",
                                 "string(//field[@name=\"" + name + "\"])", file},
                                options);
                EXPECT_EQ(value.exit_status, 0) << value.err;
                std::string text = value.out;
                if (!text.empty() && text.back() == '\n') {
                    text.pop_back(); // xmllint ends what it prints with a line feed
                }
                EXPECT_EQ(hex_of(text), hex_of(seen_by_a_reader(columns[j]))) << name;
            }
        }
    }
    EXPECT_EQ(logged(), Args{});
}

// The table as the earlier schema made it: utf8mb4 text, a stop date that need not be unique.
const std::string kEarlierSchema =
    "CREATE TABLE `measurement` (`MeasurementId` INT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY "
    "KEY, " +
    record_column_list("`%s` VARCHAR(32) NOT NULL") +
    ", KEY `measurement_stopdate` (`stopdate`)) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 "
    "COLLATE = utf8mb4_nopad_bin";

// The definition of `measurement` without its counter.
std::string table_definition() {
    std::string text = db_rows("SHOW CREATE TABLE `measurement`").at(0).at(1);
    const auto at = text.find(" AUTO_INCREMENT=");
    if (at != std::string::npos) {
        text.erase(at, text.find(' ', at + 1) - at);
    }
    return text;
}

// As an administrator feeds the file to the client: `mysql --user=root DB < convert-table.sql`;
// its exit status, and in `err` what it wrote to standard error.
int convert_table(std::string& err) {
    ProcessOptions options;
    options.input_file = CONVERT_TABLE_PATH;
    const ProcessResult r =
        run_process({"/usr/bin/mysql", "--user=root", test_db().database}, options);
    err = r.err;
    return r.exit_status;
}

class ConvertTable : public DbTest {
  protected:
    void SetUp() override {
        DbTest::SetUp();
        changes_table();
        recreate_measurement_table();
        current_ = table_definition();
        db_exec("DROP TABLE `measurement`");
        db_exec(kEarlierSchema);
    }

    // Rows as the earlier schema held them, UTF-8 text beyond ASCII among them.
    void insert_rows(const std::vector<std::string>& stopdates) {
        const std::vector<std::string> filters = {"25\xC2\xB0"
                                                  "C",
                                                  "5 \xC2\xB5g", "\xE2\x82\xAC", "plain"};
        for (std::size_t i = 0; i < stopdates.size(); ++i) {
            const std::string f = filters[i % filters.size()];
            db_exec("INSERT INTO measurement (" + record_column_list() + ") VALUES (" +
                    sql_text(f) + ", 'fl', 'sa', 'st', " + sql_text(stopdates[i]) +
                    ", 'x\\'y', 'op', 't\xC3\xA4m', 'tfm', 'tim', 'pam', ' 5')");
        }
    }

    std::string current_;
};

TEST_F(ConvertTable, KeepsEveryStoredByteAndGivesTheCurrentTable) {
    insert_rows({"2012-03-04", "2012-03-04 ", "2012-\xC3\xA9-05", "2012-03-06"});
    const auto before = stored_hex("");
    std::string err;
    ASSERT_EQ(convert_table(err), 0) << err;
    EXPECT_EQ(stored_hex(""), before);
    EXPECT_EQ(table_definition(), current_);

    // The store goes on with the converted table: a known stop date is found byte for byte,
    // a new one is inserted.
    EXPECT_EQ(store_record(make_record("2012-\xC3\xA9-05")), 0);
    EXPECT_EQ(store_record(make_record("2012-03-04")), 0);
    EXPECT_EQ(store_record(make_record("2012-03-07\xB0")), 1);
    EXPECT_EQ(logged(), Args{});
}

TEST_F(ConvertTable, TwoRowsOfOneStopDateKeepEveryByteAndStopBeforeTheUniqueKey) {
    insert_rows({"2012-03-04", "2012-03-05", "2012-03-04"});
    const auto before = stored_hex("");
    std::string err;
    EXPECT_NE(convert_table(err), 0);
    EXPECT_NE(err.find("Duplicate entry"), std::string::npos) << err;
    EXPECT_EQ(stored_hex(""), before);
    EXPECT_NE(table_definition().find("CHARSET=latin1"), std::string::npos) << table_definition();

    // Once the later row is gone, the file runs again to its end.
    db_exec("DELETE FROM measurement WHERE MeasurementId = 3");
    ASSERT_EQ(convert_table(err), 0) << err;
    EXPECT_EQ(table_definition(), current_);
    EXPECT_EQ(stored_hex(""), std::vector<std::string>(before.begin(), before.begin() + 24));
}

} // namespace
