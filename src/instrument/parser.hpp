// Report parser.
//
// The instrument's report is a run of tokens separated by line feeds, carriage
// returns and semicolons; a run of separators is one separator, so an empty
// field takes no place. The first five tokens are a header and are skipped
// without being looked at. Every later token is one value, twelve to a
// record, in report order: filter, flowrate, operating, standard,
// cloggedfilter, tam, tfm, tim, pam, samplingtime, stoptime, stopdate. A token
// whose first character is "-", or that holds a lowercase "o" anywhere, ends
// the report; both tests look at the token as received.
//
// Each value is normalised by its place before it goes into the record (the
// steps below), every complete record is handed to store_record in report
// order, and an incomplete record at the end is dropped. When at least one
// record was inserted, export_records runs once at the end.
//
// A value token that runs to the very end of the text, with no delimiter
// after it, may have been cut by the capture (its window closed or its buffer
// filled before the end marker came): it is not used, so its record stays
// incomplete and is dropped. A token that a delimiter ends is a value.
//
// Widths: a token longer than kWorkMax characters is cut to kWorkMax before it
// is normalised; a normalised value longer than a record field holds is cut to
// the field. Nothing of one record is carried into the next.
//
// Results: kParseDone when the report was gone through (whatever it held, stored or not),
// kParseStoreFailed when a new record could not be stored; the store has logged why, and the
// run logs the parser failure. A reply without complete records is no failure.
#pragma once

#include "fixed_text.hpp"
#include "measurement_record.hpp"

#include <cstddef>
#include <string_view>

inline constexpr std::size_t kWorkMax = 99; // characters of a value's work copy
using WorkText = FixedText<kWorkMax + 1>;

inline constexpr int kParseDone = 0;
inline constexpr int kParseStoreFailed = -1;

inline constexpr int kRecordValues = 12; // values per record
inline constexpr int kHeaderTokens = 5;  // tokens before the first value

// Splits `text` into records, stores the new ones and exports when any was inserted.
// kParseDone: the report ended (at an end marker or the end of the text); kParseStoreFailed:
// an insert failed, the parse stopped at that record and nothing was exported. `text` is not
// changed.
int Data_parser(char* text);

// The same over a text that need not be terminated.
int parse_report(std::string_view text);

// True when `token`, as received, ends the report: it begins with "-" or holds a lowercase "o".
bool is_end_marker(std::string_view token);

// Normalisation steps, applied in this order to the work copy of a value:

// All leading spaces removed (the space character only).
std::string_view strip_leading_spaces(std::string_view text);

// Place 4 (cloggedfilter), instead of removing spaces: one leading space becomes "0".
WorkText rule_z(std::string_view text);

// Place 1 (flowrate): cut from the first "m" followed by one character, "/" and "h" (m3/h).
WorkText rule_u(std::string_view text);

// Place 9 (samplingtime): every "h" and "m" becomes ":", every "i" and "n" becomes "0".
WorkText rule_d(std::string_view text);

// Place 10 (stoptime): ":00" appended (whatever is there; cut to kWorkMax characters).
WorkText rule_s(std::string_view text);

// Place 11 (stopdate): d.mm.yy or dd.mm.yy rebuilt as 20yy-mm-dd from its characters' places.
// A text too short for its picks (fewer than 7 characters with "." at place 1, fewer than 8
// otherwise) is returned as it is.
WorkText rule_r(std::string_view text);

// The whole normalisation of one token at `position` (0 to 11), cut to a record field.
FieldText normalise_value(int position, std::string_view token);
