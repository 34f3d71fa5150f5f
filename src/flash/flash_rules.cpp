#include "flash/flash_rules.h"

#include "platform/raw_file.h"

#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>

namespace flash {

namespace {

// One node of the parsed tree; `kind` tells which of text, number or items is meaningful. Line and
// column mark where the value starts, so the second stage can still point at it.
struct Value {
    enum class Kind { Text, Number, Tuple, List } kind = Kind::Text;
    std::string text;
    double number = 0;
    std::vector<Value> items;
    std::size_t line = 1;
    std::size_t column = 1;
};

const char* kind_name(Value::Kind kind) {
    switch (kind) {
    case Value::Kind::Text:
        return "a text";
    case Value::Kind::Number:
        return "a number";
    case Value::Kind::Tuple:
        return "a tuple";
    case Value::Kind::List:
        return "a list";
    }
    return "a value";
}

std::string at(std::size_t line, std::size_t column, const std::string& what) {
    return "rules line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + what;
}

std::string at(const Value& v, const std::string& what) {
    return at(v.line, v.column, what);
}

// Recursive-descent reader that makes one forward pass. It holds a view of the text and a
// reference to the limits, so both must outlive it, and its position and value count are not
// reset, so each text needs a new Parser.
class Parser {
public:
    Parser(std::string_view text, const RulesLimits& limits) : m_text(text), m_limits(limits) {}

    Value document() {
        Value top = value(0);
        skip_blanks();
        // Exactly one value is accepted; after it only blanks and # comments may follow.
        if (m_pos < m_text.size())
            fail("unexpected text after the rules list");
        return top;
    }

private:
    // Reports the current read position, which for a malformed number or an unclosed text lies
    // behind the start of that value.
    [[noreturn]] void fail(const std::string& what) const { throw RulesError(at(m_line, m_column, what)); }

    // Returns '\0' at the end so comparisons need no bounds check. A NUL byte in the text looks
    // the same, which is why loops test at_end().
    char peek() const { return m_pos < m_text.size() ? m_text[m_pos] : '\0'; }
    bool at_end() const { return m_pos >= m_text.size(); }

    // The one place that moves m_pos, keeping line and column in step with it. Must not be called
    // at the end of the text. Columns count bytes, not characters.
    void advance() {
        if (m_text[m_pos] == '\n') {
            ++m_line;
            m_column = 1;
        } else {
            ++m_column;
        }
        ++m_pos;
    }

    void skip_blanks() {
        while (!at_end()) {
            const char c = peek();
            if (c == '#') {
                // Stops in front of the line break, which the next pass of the outer loop consumes
                // as a blank.
                while (!at_end() && peek() != '\n')
                    advance();
            } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
                advance();
            } else {
                break;
            }
        }
    }

    Value value(std::size_t depth) {
        skip_blanks();
        if (at_end())
            fail("unexpected end of the rules");
        // Lists and tuples count as values too, so the limit bounds the whole tree; with 20000
        // allowed, the 20001st value fails.
        if (++m_values > m_limits.max_values)
            fail("more than " + std::to_string(m_limits.max_values) + " values");
        Value v;
        v.line = m_line;
        v.column = m_column;
        const char c = peek();
        if (c == '[' || c == '(') {
            // Bounds the recursion between value() and sequence(). The outermost bracket has depth
            // 0, so a limit of 8 admits depths 0 to 7. A parallel step needs five levels: rules
            // list, step list, step, tool and arguments.
            if (depth >= m_limits.max_depth)
                fail("nested deeper than " + std::to_string(m_limits.max_depth) + " levels");
            v.kind = c == '[' ? Value::Kind::List : Value::Kind::Tuple;
            sequence(v, c == '[' ? ']' : ')', depth);
        } else if (c == '"' || c == '\'') {
            v.kind = Value::Kind::Text;
            v.text = text(false);
        } else if ((c == 'r' || c == 'R') && m_pos + 1 < m_text.size() &&
                   (m_text[m_pos + 1] == '"' || m_text[m_pos + 1] == '\'')) {
            // Skips the r prefix, because text() expects to start on the quote. An r without a
            // quote behind it is refused as an unexpected character.
            advance();
            v.kind = Value::Kind::Text;
            v.text = text(true);
        } else if (c == '-' || c == '+' || c == '.' || (c >= '0' && c <= '9')) {
            v.kind = Value::Kind::Number;
            v.number = number();
        } else {
            fail(std::string("unexpected character '") + c + "'");
        }
        return v;
    }

    // Reads items up to the closing bracket. A trailing comma is allowed but not required, so
    // ('a.bin',) and ('a.bin') both give a tuple of one item; () gives none.
    void sequence(Value& v, char close, std::size_t depth) {
        advance(); // the opening bracket
        while (true) {
            skip_blanks();
            if (at_end())
                fail(std::string("missing '") + close + "'");
            if (peek() == close) {
                advance();
                return;
            }
            v.items.push_back(value(depth + 1));
            skip_blanks();
            // At the end of the text peek() yields '\0', so neither comparison matches and the
            // missing bracket is reported below.
            if (peek() == ',') {
                advance();
            } else if (peek() != close) {
                if (at_end())
                    fail(std::string("missing '") + close + "'");
                fail(std::string("expected ',' or '") + close + "'");
            }
        }
    }

    std::string text(bool raw) {
        const char quote = peek();
        advance();
        std::string out;
        while (true) {
            // An unescaped line break ends the search for the quote, so a forgotten quote is
            // reported on its own line instead of swallowing the following ones.
            if (at_end() || peek() == '\n')
                fail("text not closed");
            char c = peek();
            advance();
            if (c == quote)
                break;
            // Only \n, \t, \\, \' and \" are translated here. 'C:\new' therefore contains a line
            // break, while r'C:\new' keeps its backslash.
            if (c == '\\' && !raw) {
                if (at_end())
                    fail("text not closed");
                const char e = peek();
                advance();
                switch (e) {
                case 'n':
                    c = '\n';
                    break;
                case 't':
                    c = '\t';
                    break;
                case '\\':
                case '\'':
                case '"':
                    c = e;
                    break;
                default: // kept as written, so Windows paths read back unchanged
                    out += '\\';
                    c = e;
                }
            } else if (c == '\\' && raw && !at_end() && peek() == quote) {
                // In a raw text a backslash before the quote keeps the quote from closing it, and
                // both characters stay: r'a\'b' gives the four bytes a\'b.
                out += c;
                c = peek();
                advance();
            }
            out += c;
            // Checked while the text grows, so an overlong one is refused without being collected
            // to its end.
            if (out.size() > m_limits.max_text)
                fail("text longer than " + std::to_string(m_limits.max_text) + " bytes");
        }
        return out;
    }

    double number() {
        const std::size_t start = m_pos;
        while (!at_end()) {
            const char c = peek();
            // A sign inside a number belongs to it only directly after the exponent letter: 1e-3
            // is one word, whereas 1-2 stops after the 1 and the caller then misses its comma.
            const bool sign_after_exponent = (c == '-' || c == '+') && m_pos > start &&
                                             (m_text[m_pos - 1] == 'e' || m_text[m_pos - 1] == 'E');
            if ((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || m_pos == start ||
                sign_after_exponent)
                advance();
            else
                break;
        }
        // Never empty, since value() calls number() only on a sign, dot or digit and the loop
        // takes that first character unconditionally. This makes word[0] below valid.
        const std::string word(m_text.substr(start, m_pos - start));
        // from_chars reads the same whatever the process locale says.
        const char* first = word.data() + (word[0] == '+' ? 1 : 0);
        double value = 0;
        const auto [end, error] = std::from_chars(first, word.data() + word.size(), value);
        // The scan above is loose, so this check decides: 1.2.3 is refused because conversion
        // stops at the second dot, a lone + because nothing follows it, and 1e999 because it is
        // out of range.
        if (error != std::errc() || end != word.data() + word.size() || !std::isfinite(value))
            fail("malformed number '" + word + "'");
        return value;
    }

    std::string_view m_text;
    const RulesLimits& m_limits;
    std::size_t m_pos = 0;
    std::size_t m_line = 1;
    std::size_t m_column = 1;
    std::size_t m_values = 0;
};

// Hands back the value it was given, so a check and the access to a field fit in one expression.
const Value& expect(const Value& v, Value::Kind kind, const std::string& what) {
    if (v.kind != kind)
        throw RulesError(at(v, what + " must be " + kind_name(kind) + ", not " + kind_name(v.kind)));
    return v;
}

// Describes which arguments a tool accepts. Tools with `number` or `message` take exactly one
// argument and have no files.
struct ToolShape {
    const char* name;
    std::size_t files; // leading file-name arguments
    bool probe_id;     // an optional programmer id after them
    bool number;       // one number (seconds)
    bool message;      // one text
};

// The only tool names a rules file may use, matched with case. The flags follow the field order
// probe_id, number, message, so the JLink row means one file and an optional id.
constexpr ToolShape kTools[] = {
    {"FlashCat", 1, false, false, false},       {"Sleep", 0, false, true, false},
    {"ManualOperation", 0, false, false, true}, {"LatticeFPGA", 1, false, false, false},
    {"JLink", 1, true, false, false},           {"OpenOCD", 2, false, false, false},
};

const ToolShape* tool_shape(std::string_view name) {
    for (const auto& t : kTools)
        if (name == t.name)
            return &t;
    return nullptr;
}

// Relies on checked_step() having verified the argument count: an index at or beyond `files` can
// then only be the programmer id.
Argument checked_argument(const Value& v, const ToolShape& tool, std::size_t index,
                          const RulesLimits& limits) {
    const std::string what = std::string(tool.name) + " argument " + std::to_string(index + 1);
    if (tool.number) {
        expect(v, Value::Kind::Number, what);
        // Both bounds are allowed: with the default limit, 0 and 3600 pass and 3601 is refused.
        if (v.number < 0 || v.number > limits.max_sleep_seconds)
            throw RulesError(at(v, what + " must be between 0 and " +
                                       argument_value(limits.max_sleep_seconds) + " seconds"));
        return v.number;
    }
    if (tool.message)
        return expect(v, Value::Kind::Text, what).text;
    if (index < tool.files) {
        expect(v, Value::Kind::Text, what);
        // plain_file_name() knows only the name, so its error is thrown again with the line and
        // column of the argument added.
        try {
            plain_file_name(v.text);
        } catch (const RulesError& e) {
            throw RulesError(at(v, e.what()));
        }
        return v.text;
    }
    // A programmer id is digits; written as a number it travels as its text.
    if (v.kind == Value::Kind::Number)
        return argument_value(v.number);
    return expect(v, Value::Kind::Text, what).text;
}

// Checks the shape from the outside in, so items are indexed only after their count is known.
// ('board', ('JLink', ('a.bin', 12))) becomes label board, tool JLink and the arguments a.bin and
// "12".
Step checked_step(const Value& v, const RulesLimits& limits) {
    expect(v, Value::Kind::Tuple, "a step");
    if (v.items.size() != 2)
        throw RulesError(at(v, "a step must be (label, (tool, arguments))"));
    Step step;
    step.label = expect(v.items[0], Value::Kind::Text, "a step's label").text;
    const Value& call = expect(v.items[1], Value::Kind::Tuple, "a step's tool");
    if (call.items.size() != 2)
        throw RulesError(at(call, "a step's tool must be (tool name, (arguments))"));
    step.tool = expect(call.items[0], Value::Kind::Text, "a tool name").text;
    const ToolShape* tool = tool_shape(step.tool);
    if (!tool)
        throw RulesError(at(call.items[0], "unknown tool \"" + step.tool + "\""));
    const Value& args = expect(call.items[1], Value::Kind::Tuple, "a tool's arguments");
    // Number and message tools have `files` 0 but still need their one argument. Sleep thus takes
    // 1, OpenOCD 2, and JLink 1 or 2.
    const std::size_t least = tool->number || tool->message ? 1 : tool->files;
    const std::size_t most = least + (tool->probe_id ? 1 : 0);
    if (args.items.size() < least || args.items.size() > most)
        throw RulesError(at(args, step.tool + " takes " + std::to_string(least) +
                                      (most > least ? " or " + std::to_string(most) : std::string()) +
                                      " argument" + (most == 1 ? "" : "s") + ", not " +
                                      std::to_string(args.items.size())));
    for (std::size_t k = 0; k < args.items.size(); ++k)
        step.arguments.push_back(checked_argument(args.items[k], *tool, k, limits));
    return step;
}

} // namespace

std::vector<Rule> parse_rules(std::string_view text, const RulesLimits& limits) {
    if (text.size() > limits.max_bytes)
        throw RulesError("rules larger than " + std::to_string(limits.max_bytes) + " bytes");
    const Value top = Parser(text, limits).document();
    expect(top, Value::Kind::List, "the rules");
    std::vector<Rule> rules;
    // A list element becomes one parallel rule, even with a single step in it; anything else must
    // be a step tuple. An empty outer list is valid and gives no rules.
    for (const Value& element : top.items) {
        Rule rule;
        if (element.kind == Value::Kind::List) {
            // Refused so that each Rule returned holds at least one step.
            if (element.items.empty())
                throw RulesError(at(element, "an empty list of steps"));
            rule.parallel = true;
            for (const Value& step : element.items)
                rule.steps.push_back(checked_step(step, limits));
        } else {
            rule.steps.push_back(checked_step(element, limits));
        }
        rules.push_back(std::move(rule));
    }
    return rules;
}

std::vector<Rule> read_rules(const std::filesystem::path& path, const RulesLimits& limits) {
    // Only a regular file, never through a link or from a FIFO planted in the data folder.
    const auto read = platform::read_regular_file(path.string(), limits.max_bytes);
    if (read.status == platform::ReadStatus::TooLarge)
        throw RulesError("the rules file " + path.string() + " is larger than " +
                         std::to_string(limits.max_bytes) + " bytes");
    if (!read.ok())
        throw RulesError("cannot read the rules file " + path.string() + ": " + read.error);
    return parse_rules(read.data, limits);
}

bool takes_probe_id(std::string_view tool) {
    const ToolShape* shape = tool_shape(tool);
    // An unknown tool name gives false, not an error.
    return shape && shape->probe_id;
}

// Returns its own argument by reference, so the result is valid only as long as the caller's
// string.
const std::string& plain_file_name(const std::string& name) {
    // The explicit length 4 makes the NUL byte part of the refused set; without it the string
    // would end before the NUL. The colon refuses drive forms such as C:a.bin, while a..b passes
    // because only the exact names . and .. are special.
    const bool plain = !name.empty() && name != "." && name != ".." &&
                       name.find_first_of(std::string("/\\:\0", 4)) == std::string::npos;
    if (!plain)
        throw RulesError("refused file name \"" + name +
                         "\": only plain names inside the flash software folder");
    return name;
}

std::string argument_value(const Argument& argument) {
    if (const auto* text = std::get_if<std::string>(&argument))
        return *text;
    const double n = std::get<double>(argument);
    char buffer[64];
    // Writes the shortest form that reads back as the same number: 2.0 gives "2" and 0.5 gives
    // "0.5". 64 bytes are more than a double needs in this form, so no error check follows.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, n);
    return std::string(buffer, result.ptr);
}

std::string arguments_text(const std::vector<Argument>& arguments) {
    std::string out = "(";
    for (std::size_t k = 0; k < arguments.size(); ++k) {
        if (k)
            out += ", ";
        if (const auto* text = std::get_if<std::string>(&arguments[k]))
            out += "'" + *text + "'";
        else
            out += argument_value(arguments[k]);
    }
    // A single argument gets a trailing comma, as in ('a.bin',); no arguments give ().
    return out + (arguments.size() == 1 ? ",)" : ")");
}

} // namespace flash
