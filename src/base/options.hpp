// The one reader of the programs' command-line options, on getopt_long.
//
// A program lists its options in a table of OptionSpec, long names with their short letters
// where they have one; read_options hands each option found, with its value, to the program's
// callback, in the order given, and tells where the operands start. Long options take their
// value as --name=VALUE or --name VALUE, short ones as -xVALUE or -x VALUE; a long name may be
// abbreviated as long as it stays unambiguous. With `operands_first_stop` the options end at the
// first operand (a subcommand's own options follow it); otherwise options and operands may mix.
// getopt_long's own messages are not printed: the reader says what was wrong in `why`, which the
// program shows beside its usage.
//
// Results: read_options gives 0 (all read), or 1 with `why` (an unknown option, a value missing
// or given to an option that takes none, or the callback's refusal). The callback gives 0, or 1
// with `why` set.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// An option: `name` its long name (without --), `letter` its short one (0 for none), `value`
// whether it takes a value, `optional` whether that value may be left out (it is then given
// only as --name=VALUE or -xVALUE, and the callback sees an empty one without it).
struct OptionSpec {
    const char* name;
    char letter;
    bool value;
    bool optional = false;
};

using OptionHandler =
    std::function<int(const OptionSpec& option, std::string_view value, std::string& why)>;

// Reads the options of `argv[1..argc-1]` by `table`; the index of the first operand in `first`.
int read_options(int argc, char** argv, std::span<const OptionSpec> table,
                 const OptionHandler& each, int& first, std::string& why,
                 bool operands_first_stop = false);

// The same for the words `args` (a subcommand's arguments, without its name); the operands in
// `operands`.
int read_options(const std::vector<std::string>& args, std::span<const OptionSpec> table,
                 const OptionHandler& each, std::vector<std::string>& operands, std::string& why,
                 bool operands_first_stop = false);
