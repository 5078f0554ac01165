/*
 * Builds getopt_long's short and long tables from the program's own table, then turns each result
 * back into its OptionSpec and passes it to the callback. The scan stops at the first error, so
 * options before it have already been handed over when 1 is returned. The word-list form wraps
 * copies of its words as an argv and runs the same scan. getopt_long keeps its position in
 * globals, so a callback must not start another scan.
 */
#include "options.hpp"

#include <getopt.h>

namespace {

std::string shown_option(const OptionSpec& o) {
    return o.name != nullptr ? std::string("--") + o.name : std::string("-") + o.letter;
}

} // namespace

int read_options(int argc, char** argv, std::span<const OptionSpec> table,
                 const OptionHandler& each, int& first, std::string& why,
                 bool operands_first_stop) {
    // ':' first: a missing value is told apart from an unknown option; '+': stop at an operand.
    std::string short_options = operands_first_stop ? "+:" : ":";
    std::vector<option> long_options;
    for (const OptionSpec& o : table) {
        if (o.letter != 0) {
            short_options += o.letter;
            if (o.value) {
                short_options += o.optional ? "::" : ":";
            }
        }
        if (o.name != nullptr) {
            const int has_arg =
                !o.value ? no_argument : (o.optional ? optional_argument : required_argument);
            // The final 0 makes getopt_long return 0 for a long option, so only long_index tells
            // which one it was.
            long_options.push_back({o.name, has_arg, nullptr, 0});
        }
    }
    long_options.push_back({nullptr, 0, nullptr, 0});

    opterr = 0;
    optind = 0; // a fresh scan, also after an earlier one in the same process
    for (;;) {
        // Set anew for each option: it stays -1 for a short one, which picks the comparison used
        // below.
        int long_index = -1;
        const int c =
            ::getopt_long(argc, argv, short_options.c_str(), long_options.data(), &long_index);
        if (c == -1) {
            break;
        }
        const char* given = argv[optind - 1];
        if (c == '?') {
            why = optopt != 0 && optopt != '?'
                      ? std::string("unknown option -") + static_cast<char>(optopt)
                      : std::string("unknown option ") + given;
            if (optopt == 0) {
                // A long option given a value it does not take reads as unknown to getopt_long.
                const std::string_view g = given;
                // For --check=yes, eq is 7 and the five characters from 2 on give check; only a
                // full name matches, an abbreviated one keeps the general message.
                const std::size_t eq = g.find('=');
                for (const OptionSpec& o : table) {
                    if (eq != std::string_view::npos && o.name != nullptr && !o.value &&
                        g.substr(2, eq - 2) == o.name) {
                        why = "option --" + std::string(o.name) + " takes no value";
                    }
                }
            }
            return 1;
        }
        if (c == ':') {
            why = "option " + std::string(given) + " needs a value";
            return 1;
        }
        const OptionSpec* found = nullptr;
        // long_options has no entry for a row without a long name, so long_index counts named rows
        // only: 0 is the first named row, wherever it stands in the table.
        std::size_t long_seen = 0;
        for (const OptionSpec& o : table) {
            if (long_index >= 0
                    ? (o.name != nullptr && long_seen++ == static_cast<std::size_t>(long_index))
                    : (o.letter != 0 && o.letter == c)) {
                found = &o;
                break;
            }
        }
        if (found == nullptr) {
            why = std::string("unknown option ") + given;
            return 1;
        }
        if (each(*found, found->value && optarg != nullptr ? optarg : "", why) != 0) {
            if (why.empty()) {
                why = "bad value for " + shown_option(*found);
            }
            return 1;
        }
    }
    first = optind;
    return 0;
}

int read_options(const std::vector<std::string>& args, std::span<const OptionSpec> table,
                 const OptionHandler& each, std::vector<std::string>& operands, std::string& why,
                 bool operands_first_stop) {
    // getopt_long reorders the words it is given: it gets copies, never the caller's.
    std::vector<std::string> words;
    words.reserve(args.size() + 1);
    // Takes the program name's place, which the scan skips.
    words.emplace_back("-");
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    // Pointers are taken only once words is complete, as growth could move the strings.
    for (std::string& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    int first = 0;
    if (read_options(static_cast<int>(words.size()), argv.data(), table, each, first, why,
                     operands_first_stop) != 0) {
        return 1;
    }
    // Everything from first on is an operand; it is read through argv, since reordering moves the
    // pointers there and not the strings in words.
    operands.clear();
    for (int i = first; i < static_cast<int>(words.size()); ++i) {
        operands.emplace_back(argv[static_cast<std::size_t>(i)]);
    }
    return 0;
}
