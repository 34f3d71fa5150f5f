/*
 * Checks parse_rules on text alone, without files or tools. One test reads a full example and
 * compares the steps and their printed form; the others feed malformed text or unwanted file names
 * and look for a piece of the RulesError message.
 */
#include "flash/flash_rules.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using flash::parse_rules;
using flash::RulesError;

TEST(FlashRules, ReadsSingleAndParallelStepsAsData) {
    // The sample mixes what the parser has to accept: a comment, both kinds of quotes, trailing
    // commas, whole and fractional numbers, and a nested list for parallel steps. The raw string
    // leaves the backslashes for the parser to decode.
    const auto rules = parse_rules(R"(# the unit's steps
[
  ("ATMEL", ("JLink", ("atmel.jlink",))),
  [("FPGA", ('LatticeFPGA', ('fpga.xcf',))), ("SPI", ("FlashCat", ("spi.bin",)))],
  ("wait", ("Sleep", (0.5,))),
  ("IMX", ("JLink", ("imx.jlink", 801025775))),
  ("ask", ("ManualOperation", ("Plug the \"USB\" cable\nthen close",))),
  ("arm", ("OpenOCD", ("fw.bin", "board.cfg"))),
]
)");
    ASSERT_EQ(rules.size(), 6u);
    EXPECT_FALSE(rules[0].parallel);
    EXPECT_EQ(rules[0].steps[0], (flash::Step{"ATMEL", "JLink", {std::string("atmel.jlink")}}));
    ASSERT_TRUE(rules[1].parallel);
    ASSERT_EQ(rules[1].steps.size(), 2u);
    EXPECT_EQ(rules[1].steps[1].tool, "FlashCat");
    EXPECT_EQ(rules[2].steps[0].arguments, std::vector<flash::Argument>{0.5});
    // A whole number must come back with its digits unchanged, not in a rounded or exponent form.
    EXPECT_EQ(flash::argument_value(rules[3].steps[0].arguments[1]), "801025775");
    EXPECT_EQ(flash::argument_value(rules[4].steps[0].arguments[0]), "Plug the \"USB\" cable\nthen close");
    EXPECT_EQ("OpenOCD" + flash::arguments_text(rules[5].steps[0].arguments),
              "OpenOCD('fw.bin', 'board.cfg')");
    // A single argument is printed with a trailing comma, while the two of OpenOCD above have
    // none.
    EXPECT_EQ("Sleep" + flash::arguments_text(rules[2].steps[0].arguments), "Sleep(0.5,)");
}

TEST(FlashRules, RefusesMalformedTextWithItsPlace) {
    flash::RulesLimits small;
    small.max_bytes = 200;
    // A parallel step needs exactly five levels: the rules, the inner list, the step, the call and
    // its arguments.
    small.max_depth = 5;
    // One plain step makes 7 values when the list and its three tuples are counted with the two
    // texts and the number. The three steps below make 19, though only 9 of them are texts or
    // numbers.
    small.max_values = 12;
    small.max_text = 8;
    // Six lists and three tuples go nine levels deep, while the text stays well under the 200
    // bytes, so it is the depth that is refused.
    const std::string deep = "[[[[[[(\"a\", (\"Sleep\", (1,)))]]]]]]";
    struct Case {
        std::string text;
        // A fragment of the expected message. Lines and columns count from 1, and an unclosed text
        // is reported one past its end: on the second line of that case the last letter is in
        // column 8, the error in column 9.
        std::string error;
    } cases[] = {
        {"", "line 1, column 1: unexpected end"},
        {"(\"a\", (\"Sleep\", (1,)))", "the rules must be a list"},
        {"[(\"a\", (\"Sleep\", (1,)))", "missing ']'"},
        {"[(\"a\", (\"Sleep\" (1,)))]", "line 1, column 17: expected ',' or ')'"},
        {"[(\"a\",\n (\"Sleep", "line 2, column 9: text not closed"},
        {"[(\"a\", (\"Sleep\", (1.2.3,)))]", "malformed number '1.2.3'"},
        {"[(\"a\", (\"Sleep\", (1,)))] x", "unexpected text after"},
        {"[__import__('os')]", "unexpected character '_'"},
        {"[(\"a\", (\"Shell\", (\"rm\",)))]", "unknown tool \"Shell\""},
        {"[(\"a\", (\"JLink\", ()))]", "JLink takes 1 or 2 arguments, not 0"},
        {"[(\"a\", (\"OpenOCD\", (\"fw.bin\",)))]", "OpenOCD takes 2 arguments, not 1"},
        {"[(\"a\", (\"Sleep\", (\"1\",)))]", "Sleep argument 1 must be a number"},
        {"[(\"a\", (\"Sleep\", (-1,)))]", "between 0 and 3600 seconds"},
        {"[(\"a\", (\"Sleep\", (4000,)))]", "between 0 and 3600 seconds"},
        {"[(1, (\"Sleep\", (1,)))]", "a step's label must be a text"},
        {"[(\"a\", \"Sleep\", (1,))]", "a step must be (label, (tool, arguments))"},
        {"[[]]", "an empty list of steps"},
        {deep, "nested deeper than 5 levels"},
        {"[(\"a\", (\"Sleep\", (1,))), (\"b\", (\"Sleep\", (1,))), (\"c\", (\"Sleep\", (1,)))]",
         "more than 12 values"},
        {"[(\"labellong\", (\"Sleep\", (1,)))]", "text longer than 8 bytes"},
        {"[" + std::string(250, ' ') + "]", "rules larger than 200 bytes"},
    };
    for (const auto& c : cases) {
        try {
            parse_rules(c.text, small);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const RulesError& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << c.text << " -> " << e.what();
        }
    }
}

TEST(FlashRules, FileNamesArePlainNamesInsideTheFlashSoftwareFolder) {
    // Covers both kinds of slash, a drive letter with and without one, the two dot names and the
    // empty name, so Windows paths are refused on any system.
    for (const char* name :
         {"/etc/passwd", "../fw.bin", "..", ".", "sub/fw.bin", "sub\\fw.bin", "C:\\fw.bin", "C:fw.bin", ""}) {
        for (const char* tool : {"FlashCat", "LatticeFPGA", "JLink"}) {
            // The r prefix keeps backslashes as they are, so the name check sees "sub\fw.bin" and
            // not an escape sequence. A finished text looks like [("a", ("JLink",
            // (r'../fw.bin',)))].
            const std::string text = std::string("[(\"a\", (\"") + tool + "\", (r'" + name + "',)))]";
            try {
                parse_rules(text);
                ADD_FAILURE() << "accepted: " << text;
            } catch (const RulesError& e) {
                EXPECT_NE(std::string(e.what()).find("refused file name"), std::string::npos) << e.what();
            }
        }
        // Both files of an OpenOCD step are checked.
        EXPECT_THROW(parse_rules(std::string("[(\"a\", (\"OpenOCD\", (\"fw.bin\", r'") + name + "')))]"),
                     RulesError);
    }
    // Spaces and digits are allowed, so the check doesn't refuse ordinary file names.
    EXPECT_NO_THROW(parse_rules("[(\"a\", (\"FlashCat\", (\"spi image v2.bin\",)))]"));
}

} // namespace
