/*
 * Builds report text and, from the same record number, the strings it should be stored as, so a
 * test can compare the table with what it sent. Both sides are written separately, so a change to
 * report_record() has to be repeated in report_row().
 */
#include "instrument_report.hpp"

#include "measurement_record.hpp"

#include <cstdio>

std::string report_header(std::size_t pad) {
    return "e\r\nSAMPLER\r\nSN 1\r\nFW 1\r\nR" + std::string(pad, 'X') + "\r\n";
}

std::string report_record(int i) {
    // Record 28 is dated 28.01.12 and record 29 01.02.12; 336 is the last with a real month.
    char text[96];
    (void)std::snprintf(
        text, sizeof text,
        "F%03d;2.30m3/h;1234.5;1.013; 5;21.4;22.0;23.1;1013;23h59min;12:34;%02d.%02d.12\r\n", i,
        1 + (i - 1) % 28, 1 + (i - 1) / 28);
    return text;
}

std::string report_stopdate(int i) {
    char text[32];
    (void)std::snprintf(text, sizeof text, "2012-%02d-%02d", 1 + (i - 1) / 28, 1 + (i - 1) % 28);
    return text;
}

std::vector<std::string> report_row(int i) {
    char filter[16];
    (void)std::snprintf(filter, sizeof filter, "F%03d", i);
    // Stored forms, not printed ones: "23h59min" becomes "23:59:00" and " 5" becomes "05".
    return {filter, "2.30", "23:59:00", "12:34:00", report_stopdate(i), "1.013", "1234.5", "21.4",
            "22.0", "23.1", "1013",     "05"};
}

std::string report_of(int records) {
    std::string text = report_header();
    for (int i = 1; i <= records; ++i) {
        text += report_record(i);
    }
    return text + "o";
}

std::vector<std::string> dates_of(int records) {
    std::vector<std::string> dates;
    for (int i = 1; i <= records; ++i) {
        dates.push_back(report_stopdate(i));
    }
    return dates;
}

std::string record_column_list(std::string_view wrap) {
    const std::size_t at = wrap.find("%s");
    std::string list;
    for (const auto& column : kRecordColumns) {
        if (!list.empty()) {
            list += ", ";
        }
        if (at == std::string_view::npos) {
            list += column.name;
        } else {
            // For "HEX(%s)" `at` is 4: "HEX(" goes before the name, ")" after it.
            list += std::string(wrap.substr(0, at)) + std::string(column.name) +
                    std::string(wrap.substr(at + 2));
        }
    }
    return list;
}
