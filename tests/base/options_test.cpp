// The one option reader: every spelling a program documents, and every wrong use refused with
// its reason.
#include "options.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

// Each entry gives the long name, the short letter (0 for none) and whether the option takes a
// value.
constexpr std::array<OptionSpec, 4> kSpecs{{
    {"output", 'o', true},
    {"station", 0, true},
    {"quiet", 'q', false},
    {"help", 'h', false},
}};

// The result starts at -1, so a Read that was never filled in does not pass for a success.
struct Read {
    int result = -1;
    std::string why;
    std::vector<std::string> seen; // "name=value" in the order given
    std::vector<std::string> operands;
};

// Runs read_options over kSpecs and records what it hands to the callback, so that tests can
// compare plain strings. An option without a value is recorded with nothing after the sign, as
// "quiet=".
Read read(const std::vector<std::string>& args, bool stop_at_operand = false) {
    Read r;
    const auto each = [&](const OptionSpec& o, std::string_view value, std::string& why) {
        const std::string name = o.name;
        // The callback can refuse a value itself: a nonzero return with `why` set has to come back
        // as the reader's own failure. The refused option is not added to `seen`.
        if (name == "station" && value.empty()) {
            why = "--station needs a name";
            return 1;
        }
        r.seen.push_back(name + "=" + std::string(value));
        return 0;
    };
    r.result = read_options(args, kSpecs, each, r.operands, r.why, stop_at_operand);
    return r;
}

// The space and slash in the value show that it arrives whole, and --out that an unambiguous
// beginning of a long name is enough.
TEST(Options, EverySpellingOfAValue) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--output=/a b"}, {"--output", "/a b"}, {"-o", "/a b"}, {"-o/a b"}, {"--out=/a b"}}) {
        const Read r = read(args);
        ASSERT_EQ(r.result, 0) << args.front() << ": " << r.why;
        EXPECT_EQ(r.seen, std::vector<std::string>{"output=/a b"}) << args.front();
    }
}

TEST(Options, OperandsAndTheEndOfOptions) {
    // The -q after "one" is still read as an option, while "--" is dropped and turns the --help
    // behind it into an operand.
    Read r = read({"one", "-q", "two", "--", "--help"});
    ASSERT_EQ(r.result, 0) << r.why;
    EXPECT_EQ(r.seen, std::vector<std::string>{"quiet="});
    // The extra parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ(r.operands, (std::vector<std::string>{"one", "two", "--help"}));

    // A subcommand's own options after its name are not the program's.
    r = read({"-q", "add", "--help"}, true);
    ASSERT_EQ(r.result, 0) << r.why;
    EXPECT_EQ(r.seen, std::vector<std::string>{"quiet="});
    EXPECT_EQ(r.operands, (std::vector<std::string>{"add", "--help"}));
}

// Each reason is looked for as a part of `why`, so the wording around it may differ. The first
// five come from the reader, the last from the callback in read.
TEST(Options, WrongUseIsRefusedWithItsReason) {
    struct Case {
        std::vector<std::string> args;
        const char* reason;
    };
    for (const Case& c : std::vector<Case>{{{"--no-such"}, "unknown option --no-such"},
                                           {{"-x"}, "unknown option -x"},
                                           {{"--output"}, "needs a value"},
                                           {{"-o"}, "needs a value"},
                                           {{"--quiet=yes"}, "--quiet takes no value"},
                                           {{"--station="}, "--station needs a name"}}) {
        const Read r = read(c.args);
        EXPECT_NE(r.result, 0) << c.args.front();
        EXPECT_NE(r.why.find(c.reason), std::string::npos) << c.args.front() << ": " << r.why;
    }
}

// Also shows that a repeated option is reported each time it is given, not merged into one.
TEST(Options, AFreshScanEachTime) {
    // A second read in the same process starts from the first word again.
    EXPECT_EQ(read({"-q", "-q"}).seen.size(), 2U);
    EXPECT_EQ(read({"-q"}).seen, std::vector<std::string>{"quiet="});
}

// An option whose value may be left out (--station[=NAME]) takes it only as --name=VALUE, so
// that the word after it stays what it is.
TEST(Options, AValueThatMayBeLeftOut) {
    // The fourth field marks the value as optional. The second entry has no long name, only its
    // letter, so its name pointer is null.
    constexpr std::array<OptionSpec, 2> table{{{"station", 0, true, true}, {nullptr, 'c', true}}};
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> seen;
        std::vector<std::string> operands;
    };
    for (const Case& c : std::vector<Case>{
             {{"--station", "-c", "f"}, {"station=", "c=f"}, {}},
             {{"--station=north", "-c", "f"}, {"station=north", "c=f"}, {}},
             {{"--station", "north"}, {"station="}, {"north"}},
             {{"--sta=north"}, {"station=north"}, {}},
         }) {
        std::vector<std::string> seen;
        std::vector<std::string> operands;
        std::string why;
        const auto each = [&](const OptionSpec& o, std::string_view value, std::string&) {
            // Building a string from a null name is undefined, so an option without one is
            // recorded by its letter, as in "c=f".
            seen.push_back((o.name != nullptr ? std::string(o.name) : std::string(1, o.letter)) +
                           "=" + std::string(value));
            return 0;
        };
        ASSERT_EQ(read_options(c.args, table, each, operands, why), 0) << c.args.front() << why;
        EXPECT_EQ(seen, c.seen) << c.args.front();
        // In the third case "north" has to turn up here: a separate word is not taken as the value
        // of --station, which is then reported empty.
        EXPECT_EQ(operands, c.operands) << c.args.front();
    }
}

} // namespace
