// Faults of the real `run` around the records it stores: values holding bytes that are not
// UTF-8, replies cut inside their last stop date, and a second writer storing the same stop
// date between the duplicate check and the insert. Skipped when not root or when /dev/ttyM0
// is a real device.
#include "fault_support.hpp"
#include "hex_text.hpp"

#include <gtest/gtest.h>
#include <mysql.h>

#include <chrono>
#include <future>
#include <regex>
#include <thread>

namespace {

std::string records(int from, int to) {
    std::string text;
    for (int i = from; i <= to; ++i) {
        text += report_record(i);
    }
    return text;
}

class RecordFault : public FaultCase {
  protected:
    // One run of the program against an instrument that answers with `reply`.
    ProcessResult run_with(const std::string& reply) {
        FakeInstrument instrument;
        EXPECT_TRUE(instrument.ok()) << instrument.error();
        folder.write();
        instrument.answer(reply);
        const ProcessResult r = folder.run();
        EXPECT_TRUE(instrument.finish()) << "no request";
        expect_clean_end(r);
        return r;
    }
};

// Values with a Latin-1 degree sign and micro sign and with line noise are stored byte for
// byte, the records after them too, and the export stays well-formed XML.
TEST_F(RecordFault, ValuesWithBytesBeyondUtf8AreStoredAndDoNotBlockLaterRecords) {
    const std::string noisy = "F002\x01\x7F\xFF\x80;2.30m3/h;1234.5;1.013; 5;25\xB0"
                              "C;22.0\xB5g;23.1;1013;23h59min;12:34;02.01.12\r\n";
    const std::string reply = report_header() + report_record(1) + noisy + report_record(3) + "o";
    const ProcessResult r = run_with(reply);
    EXPECT_EQ(r.exit_status, 0) << folder.log();
    EXPECT_EQ(folder.log(), "");
    EXPECT_EQ(new_stopdates(), dates_of(3));
    const auto stored = db_rows("SELECT HEX(filter), HEX(tam), HEX(tfm) FROM measurement WHERE "
                                "stopdate = '2012-01-02'");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0], (std::vector<std::string>{hex_of("F002\x01\x7F\xFF\x80"),
                                                   hex_of("25\xB0"
                                                          "C"),
                                                   hex_of("22.0\xB5g")}));

    // The repeated report stores nothing twice.
    const ProcessResult again = run_with(reply);
    EXPECT_EQ(again.exit_status, 0);
    EXPECT_EQ(new_stopdates(), dates_of(3));

    // The newest row is record 3; a report whose newest record is the noisy one exports it.
    db_exec("DELETE FROM measurement WHERE stopdate = '2012-01-02'");
    const ProcessResult third = run_with(report_header() + report_record(1) + noisy + "o");
    EXPECT_EQ(third.exit_status, 0);
    const std::string file = folder.dir().file("out/") + folder.export_name();
    ProcessOptions options;
    options.env_extra = {"LC_ALL=C.UTF-8"};
    const ProcessResult wellformed = run_process({"/usr/bin/xmllint", "--noout", file}, options);
    EXPECT_EQ(wellformed.exit_status, 0) << wellformed.err << read_file(file);
    const std::string content = read_file(file);
    EXPECT_NE(content.find("<field name=\"tam\">25\xC2\xB0"
                           "C</field>"),
              std::string::npos)
        << content;
    EXPECT_NE(content.find("<field name=\"filter\">F002\xE2\x90\x81\x7F\xC3\xBF\xC2\x80</field>"),
              std::string::npos)
        << content;
}

// A reply without its end marker that stops inside the last stop date: the record is not
// stored with a cut date, and the next full report stores it under its real one.
struct CutReply {
    const char* name;
    std::string first;  // what the instrument answers first
    int stored_first;   // records stored by the first run
    std::string second; // the next, complete report
    int stored_second;
};

std::vector<CutReply> cut_replies() {
    std::vector<CutReply> cases;
    {
        // The capture window closes: the instrument stops three characters before the end of
        // record 2's stop date and sends no end marker.
        std::string second = report_record(2);
        second.resize(second.size() - 3); // "...;02.01.1"
        cases.push_back({"window_closes", report_header() + report_record(1) + second, 1,
                         report_header() + records(1, 2) + "o", 2});
    }
    {
        // The 1999-character buffer fills three characters before the end of a stop date.
        const std::size_t line = report_record(1).size();
        const std::size_t header = report_header().size();
        const std::size_t k = (1999 - header) / line; // the record the cut falls into
        const std::size_t cut_at = header + (k - 1) * line + line - 2 - 3;
        const std::size_t pad = 1999 - cut_at;
        const int last = static_cast<int>(k);
        cases.push_back({"buffer_fills", report_header(pad) + records(1, last + 3) + "o", last - 1,
                         report_header() + records(1, last) + "o", last});
    }
    return cases;
}

class CutReplyFault : public RecordFault, public ::testing::WithParamInterface<CutReply> {};

TEST_P(CutReplyFault, RecordCutInItsStopDateIsStoredByTheNextRunUnderItsRealDate) {
    const CutReply& c = GetParam();
    if (std::string(c.name) == "buffer_fills") {
        ASSERT_GE(c.first.size(), 1999u);
        const char at_cut = c.first[1998];
        ASSERT_TRUE(at_cut >= '0' && at_cut <= '9') << "the cut is not inside a stop date";
    }
    const ProcessResult r = run_with(c.first);
    EXPECT_EQ(r.exit_status, 0) << folder.log();
    EXPECT_EQ(new_stopdates(), dates_of(c.stored_first));

    const ProcessResult next = run_with(c.second);
    EXPECT_EQ(next.exit_status, 0) << folder.log();
    EXPECT_EQ(new_stopdates(), dates_of(c.stored_second));
    EXPECT_EQ(folder.log(), "");
}

INSTANTIATE_TEST_SUITE_P(Cut, CutReplyFault, ::testing::ValuesIn(cut_replies()),
                         [](const auto& info) { return std::string(info.param.name); });

// Another writer stores the same stop date after the run's duplicate check and before its
// insert: the table refuses the run's row, and the run reports a failed insert.
class SecondWriter : public RecordFault {
  protected:
    void TearDown() override {
        holder_.reset();
        db_exec("DROP TRIGGER IF EXISTS fault_hold_insert");
    }
    MysqlPtr holder_;
};

TEST_F(SecondWriter, SameStopDateStoredMeanwhileFailsTheRunsInsert) {
    // The run's insert of record 2 waits inside the server for a lock the test holds, so that
    // the other row comes exactly between the check and the insert.
    holder_ = admin_session();
    ASSERT_TRUE(holder_);
    ASSERT_EQ(mysql_query(holder_.get(), "DO GET_LOCK('fault_race', 60)"), 0)
        << mysql_error(holder_.get());
    db_exec("CREATE TRIGGER fault_hold_insert BEFORE INSERT ON measurement FOR EACH ROW "
            "BEGIN IF NEW.stopdate = '" +
            report_stopdate(2) +
            "' AND USER() LIKE 'collector@%' THEN DO GET_LOCK('fault_race', 60); "
            "DO RELEASE_LOCK('fault_race'); END IF; END");

    FakeInstrument instrument;
    ASSERT_TRUE(instrument.ok()) << instrument.error();
    folder.write();
    instrument.answer(report_header() + records(1, 3) + "o");
    auto running = std::async(std::launch::async, [this] { return folder.run(120); });

    // Inside the trigger the server lists the connection under the trigger's definer, so it
    // is found by its state.
    if (!wait_for_session_state("User lock", std::chrono::seconds(20))) {
        std::string list;
        for (const auto& row : db_rows("SELECT USER, COMMAND, STATE, INFO FROM "
                                       "information_schema.PROCESSLIST")) {
            for (const auto& column : row) {
                list += column + " | ";
            }
            list += "\n";
        }
        ADD_FAILURE() << "the insert of record 2 never started:\n" << list;
    }
    const std::string other = "INSERT INTO measurement (" + record_column_list() +
                              ") VALUES ('OTHER', 'b', 'c', 'd', '" + report_stopdate(2) +
                              "', 'f', 'g', 'h', 'i', 'j', 'k', 'l')";
    EXPECT_EQ(mysql_query(holder_.get(), other.c_str()), 0) << mysql_error(holder_.get());
    EXPECT_EQ(mysql_query(holder_.get(), "DO RELEASE_LOCK('fault_race')"), 0);

    const ProcessResult r = running.get();
    EXPECT_TRUE(instrument.finish());
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 1) << folder.log();
    const std::regex lines(kLogStamp +
                           "Write >Failed to add records: Error: Duplicate entry[^\n]*\n" +
                           kLogStamp + "Error execute: Database insert\n" + kLogStamp +
                           "Parser > Faild to parser data: Error: data not match\n");
    EXPECT_TRUE(std::regex_match(folder.log(), lines)) << folder.log();
    EXPECT_EQ(new_stopdates(), dates_of(2));
    EXPECT_EQ(
        db_rows("SELECT filter FROM measurement WHERE stopdate = '" + report_stopdate(2) + "'"),
        (std::vector<std::vector<std::string>>{{"OTHER"}}));
    EXPECT_TRUE(seed_row_kept());
    EXPECT_TRUE(folder.files_in("out").empty()) << "no export after a failed insert";
}

} // namespace
