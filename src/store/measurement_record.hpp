// One measurement: twelve text fields of at most 19 characters each, and the table of its
// columns, the one place that names them.
//
// kRecordColumns lists the record's columns in the table's order, which is the store's insert
// order; a row of `measurement` is the column `MeasurementId` followed by these, so the stop
// date is the row's column kStopDateRowIndex. Every tool, test and statement that names the
// columns takes them from here.
#pragma once

#include "fixed_text.hpp"

#include <array>
#include <cstddef>
#include <string_view>

using FieldText = FixedText<20>;

struct MeasurementRecord {
    FieldText filter;
    FieldText flowrate;
    FieldText samplingtime;
    FieldText stoptime;
    FieldText stopdate;
    FieldText standard;
    FieldText operating;
    FieldText tam;
    FieldText tfm;
    FieldText tim;
    FieldText pam;
    FieldText cloggedfilter;
};

struct RecordColumn {
    std::string_view name;                // the column's name in the table
    FieldText MeasurementRecord::*member; // where the record holds its value
};

// The width of a stored value in characters (the table's columns are wider).
inline constexpr std::size_t kFieldWidth = FieldText::capacity;

// The name of the table's first column, the row number that grows with every insert.
inline constexpr std::string_view kIdColumn = "MeasurementId";

inline constexpr std::array<RecordColumn, 12> kRecordColumns{{
    {"filter", &MeasurementRecord::filter},
    {"flowrate", &MeasurementRecord::flowrate},
    {"samplingtime", &MeasurementRecord::samplingtime},
    {"stoptime", &MeasurementRecord::stoptime},
    {"stopdate", &MeasurementRecord::stopdate},
    {"standard", &MeasurementRecord::standard},
    {"operating", &MeasurementRecord::operating},
    {"tam", &MeasurementRecord::tam},
    {"tfm", &MeasurementRecord::tfm},
    {"tim", &MeasurementRecord::tim},
    {"pam", &MeasurementRecord::pam},
    {"cloggedfilter", &MeasurementRecord::cloggedfilter},
}};

// The stop date's place among the record's columns, and in a row that starts with the id.
inline constexpr std::size_t kStopDateColumn = 4;
inline constexpr std::size_t kStopDateRowIndex = kStopDateColumn + 1;
static_assert(kRecordColumns[kStopDateColumn].name == "stopdate");
