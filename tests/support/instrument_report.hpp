// Instrument reports made up by the tests and the benchmark, and the record table's columns
// as the tests' own statements name them.
//
// A made-up report is a header of five tokens, numbered records (1, 2, ...) each on one line
// with a stop date of its own (record i: filter "F" and i in three digits, stop date day
// 1 + (i - 1) % 28 of month 1 + (i - 1) / 28 of 2012), and the end marker "o".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// A report header of five tokens; its last token is padded with `pad` characters.
std::string report_header(std::size_t pad = 0);

// Record `i`'s line, and the stop date it is stored with.
std::string report_record(int i);
std::string report_stopdate(int i);

// The values that record `i` is stored as, in the table's column order.
std::vector<std::string> report_row(int i);

// A whole report of records 1 to `records` with its end marker, and their stored stop dates.
std::string report_of(int records);
std::vector<std::string> dates_of(int records);

// The record's columns for a statement, "filter, flowrate, ..., cloggedfilter"; each one
// written as `wrap` with its name in place of %s when given (e.g. "HEX(%s)").
std::string record_column_list(std::string_view wrap = {});
