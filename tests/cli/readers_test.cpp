// The CSV reader and level sorting: parsing rules, and the schema that
// matches new data to a trained one. (The model file: model_file_test.cpp.)
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <functional>
#include <string>

#include "csv_reader.h"
#include "data_frame.h"
#include "errors.h"

namespace thornbeck::cli {
namespace {

// One field text and what the parser should make of it. The value is compared only where ok is
// true, so the 0 in refused rows is a filler.
struct NumberCase {
    const char *text;
    bool ok;
    double value;
};

// parseNumber says yes only to a finite decimal: inf, nan and the overflowing 1e999 are refused
// along with malformed text, two groups that classifyNumber tells apart. Blanks around a number
// are allowed, a blank inside it is not.
TEST(ParseNumber, AcceptsPlainDecimalsOnly) {
    const NumberCase cases[] = {
        {"1", true, 1.0},      {" 2.5 ", true, 2.5}, {"-3e2", true, -300.0}, {"+4", true, 4.0},
        {".5", true, 0.5},     {"5.", true, 5.0},    {"1E-2", true, 0.01},   {"inf", false, 0},
        {"nan", false, 0},     {"0x10", false, 0},   {"1e", false, 0},       {"", false, 0},
        {"1,5", false, 0},     {"1e999", false, 0},  {"-", false, 0},        {"1 2", false, 0},
    };
    for (const NumberCase &c : cases) {
        double v = -1.0;
        EXPECT_EQ(parseNumber(c.text, v), c.ok) << c.text;
        // Compared without tolerance: the parser has to return the same double as the literal in
        // the table, so 1E-2 must give exactly the double that 0.01 stands for.
        if (c.ok) { EXPECT_EQ(v, c.value) << c.text; }
    }
}

// Overflow and underflow part ways here. 1e309 is too large for a double and becomes an infinity
// of kind NonFinite, while 1e-400 is too small and counts as a Finite 0. 4.9e-324 is the smallest
// subnormal, 2 to the power -1074, and must not be flushed to 0.
TEST(ClassifyNumber, NonFiniteNumbersAndUnderflow) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        const char *text;
        NumberKind kind;
        double value;
    } cases[] = {
        {"1e309", NumberKind::NonFinite, inf},       {"-1e400", NumberKind::NonFinite, -inf},
        {"inf", NumberKind::NonFinite, inf},         {"-Infinity", NumberKind::NonFinite, -inf},
        {" NaN ", NumberKind::NonFinite, 0},         {"1e-400", NumberKind::Finite, 0.0},
        {"4.9e-324", NumberKind::Finite, 0x1p-1074}, {"-0", NumberKind::Finite, -0.0},
        {"0x10", NumberKind::NotNumber, 0},          {"1,000", NumberKind::NotNumber, 0},
        {"infinite", NumberKind::NotNumber, 0},      {"1e+", NumberKind::NotNumber, 0},
    };
    for (const auto &c : cases) {
        // Starts at 1.0, which no row expects, so a result that was not written shows up as a
        // mismatch.
        double v = 1.0;
        ASSERT_EQ(classifyNumber(c.text, v), c.kind) << c.text;
        // NaN is unequal even to itself, so its row needs isnan and the 0 in its table entry is
        // not read. For NotNumber the output value is left unchecked.
        if (std::string(c.text) == " NaN ") EXPECT_TRUE(std::isnan(v));
        else if (c.kind != NumberKind::NotNumber) { EXPECT_EQ(v, c.value) << c.text; }
    }
    // -0.0 == 0.0 holds in floating point, so the table row for -0 cannot notice a lost sign. The
    // sign bit is therefore tested separately.
    double zero = 1.0;
    classifyNumber("-0", zero);
    EXPECT_TRUE(std::signbit(zero));
}

// The reader's own fast path must give exactly what from_chars gives, for
// every length of mantissa and every exponent near the fast path's edges.
TEST(ClassifyNumber, SameValuesAsFromChars) {
    // A fixed start gives the same texts on each run, so a failure can be repeated.
    std::uint64_t state = 12345;
    auto next = [&] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // Keeps the upper 31 bits. The low bits of a generator that works modulo a power of two
        // repeat after short periods, and the remainders taken below would lean on them.
        return state >> 33;
    };
    for (int k = 0; k < 200000; ++k) {
        // Only a minus sign is produced: from_chars accepts it but not a leading plus, which would
        // make the reference reading fail.
        std::string text = next() % 5 == 0 ? "-" : "";
        // Up to 11 digits before the point and 13 after it, 24 together. That covers mantissas
        // well within, and well beyond, what a 53-bit double or a 64-bit integer holds exactly.
        const int intDigits = static_cast<int>(next() % 12), fracDigits = static_cast<int>(next() % 14);
        for (int d = 0; d < intDigits; ++d) text += static_cast<char>('0' + next() % 10);
        if (fracDigits > 0 || intDigits == 0) text += '.';
        // When neither integer nor fraction digits were chosen, max(0, 1) still adds one digit, so
        // the text is something like .7 and not a lone point, which is no number.
        for (int d = 0; d < std::max(fracDigits, intDigits == 0 ? 1 : 0); ++d) text += static_cast<char>('0' + next() % 10);
        // About one text in three gets an exponent from -30 to 29.
        if (next() % 3 == 0) text += "e" + std::to_string(static_cast<int>(next() % 60) - 30);
        double mine = 0.0, theirs = 0.0;
        ASSERT_EQ(classifyNumber(text, mine), NumberKind::Finite) << text;
        std::from_chars(text.data() + (text[0] == '-' ? 0 : 0), text.data() + text.size(), theirs);
        // Compares the bytes and not the values, so that -0 and 0 count as different. ASSERT ends
        // the test at the first mismatch instead of reporting up to 200000 of them.
        ASSERT_EQ(std::memcmp(&mine, &theirs, sizeof mine), 0) << text << ": " << mine << " vs " << theirs;
    }
}

TEST(Printable, ControlCharactersAreEscaped) {
    // The nul case is built with an explicit length of 8, since a string made from the bare
    // pointer would end at the zero byte. C2 9B is one UTF-8 character, the control U+009B, and is
    // escaped by its code point, while single control bytes are escaped in hex or by their usual
    // letter.
    const std::pair<std::string, std::string> cases[] = {
        {"plain name", "plain name"},
        {"two\nlines", "two\\nlines"},
        {"a\tb\rc", "a\\tb\\rc"},
        {"red \x1b[31mtext", "red \\x1b[31mtext"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"del\x7f", "del\\x7f"},
        {"csi \xc2\x9b", "csi \\u009b"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},  // ordinary UTF-8 stays
    };
    for (const auto &[text, shown] : cases) EXPECT_EQ(printable(text), shown);
}

TEST(SortedLabels, NumbersByValueTextByBytes) {
    // Byte order would give 1, 10, 9.
    EXPECT_EQ(sortedLabels({"10", "9", "1"}), (std::vector<std::string>{"1", "9", "10"}));
    // One text label among them is enough to put the numbers in byte order too: 10 comes before 9
    // because '1' is less than '9', and B before a because capitals have the lower codes.
    EXPECT_EQ(sortedLabels({"b", "B", "a", "10", "9"}), (std::vector<std::string>{"10", "9", "B", "a", "b"}));
}

// Reads from memory, so the tests need no files. The name t.csv is what the error messages
// expected below begin with.
CsvTable read(const std::string &text, CsvOptions options = {}) { return readCsvBytes(text, "t.csv", options); }

TEST(CsvReader, QuotingLineEndsAndByteOrderMark) {
    // The mark, the quotes around v and the carriage returns must leave no trace in names or
    // values. In the first field the comma is data and a doubled quote stands for one quote.
    const CsvTable t = read("\xEF\xBB\xBF" "name,\"v\"\r\n\"a, \"\"b\"\"\",1\r\n\"line\nbreak\",2\r\n");
    ASSERT_EQ(t.header, (std::vector<std::string>{"name", "v"}));
    ASSERT_EQ(t.rowCount, 2);
    EXPECT_FALSE(t.columns[0].allNumeric);
    EXPECT_EQ(t.columns[0].labels.strings(), (std::vector<std::string>{"a, \"b\"", "line\nbreak"}));
    EXPECT_TRUE(t.columns[1].allNumeric);
    EXPECT_EQ(t.columns[1].numbers, (std::vector<double>{1.0, 2.0}));
}

TEST(CsvReader, ByteOrderMarkBeforeAQuotedHeader) {
    // What spreadsheet programs write as "CSV UTF-8".
    const std::string text = "\xEF\xBB\xBF\"id\",\"v\"\r\n1,\"x\"\r\n2,y\r\n";
    const CsvTable whole = read(text);
    EXPECT_EQ(whole.header, (std::vector<std::string>{"id", "v"}));
    EXPECT_EQ(whole.rowCount, 2);
    // Any cut into pieces, the mark's own bytes included, reads the same.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        // A fresh reader for each of the 26 cuts of the 25 bytes. The first and last cut feed an
        // empty piece; others fall inside the mark, inside a quoted field or between a carriage
        // return and its line feed, so the reader has to carry its state from one feed to the
        // next.
        CsvReader reader("t.csv", {});
        reader.feed(text.data(), cut);
        reader.feed(text.data() + cut, text.size() - cut);
        const CsvTable t = reader.finish();
        EXPECT_EQ(t.header, whole.header) << cut;
        ASSERT_EQ(t.rowCount, 2) << cut;
        EXPECT_EQ(t.columns[1].labels.strings(), whole.columns[1].labels.strings()) << cut;
        EXPECT_EQ(t.columns[0].numbers, whole.columns[0].numbers) << cut;
    }
    // A file that only starts like a mark keeps its bytes.
    EXPECT_EQ(read("\xEF\xBBx\n1\n").header, (std::vector<std::string>{"\xEF\xBBx"}));
}

TEST(CsvReader, ChosenSeparatorAndSkippedColumns) {
    CsvOptions o;
    o.separator = '\t';
    // The predicate sees the column name and returns false to drop the column.
    o.keep = [](const std::string &name) { return name != "id"; };
    // The skipped column may hold anything, missing values included.
    const CsvTable t = read("id\tx\n\t1,5\nNA\t2\n", o);
    // Dropped columns take no place in columns, so x is at index 0 although it is the second
    // column of the file. The empty field and the NA under id would be refused as missing values
    // in a kept column.
    ASSERT_EQ(t.columns.size(), 1u);
    EXPECT_EQ(t.columns[0].name, "x");
    EXPECT_FALSE(t.columns[0].allNumeric);  // "1,5" is a label, not a number
    // Rows are counted from 1 and without the header, so the first data row is row 1.
    EXPECT_EQ(t.columns[0].notes().firstTextRow, 1);
}

TEST(CsvReader, LabelsBeyondTheLimitAreDropped) {
    CsvOptions o;
    o.labelLimit = 2;
    // The second a is a known label and takes no room. c is the third distinct label, one more
    // than the limit of 2, and stands in row 4.
    const CsvTable t = read("x\na\nb\na\nc\n", o);
    EXPECT_TRUE(t.columns[0].labelsOverflow);
    EXPECT_EQ(t.columns[0].notes().overflowLabel, "c");
    EXPECT_EQ(t.columns[0].notes().overflowRow, 4);
    // Once labels have been dropped the list of levels is incomplete, so the column cannot become
    // categorical even when asked for.
    EXPECT_THROW(schemaOf(t.columns[0], ColumnType::Categorical, "t.csv", 2), InputError);
}

// Columns read into the row store hold in each row's slot what the plain
// reading gives: numbers, or label codes for a column that holds text (its
// rows of numbers before the first text included), over several chunks.
TEST(CsvReader, RowStoreHoldsTheNumbersOrCodesOfThePlainReading) {
    std::string text = "num,late,forced,kept\n";
    for (int i = 0; i < 30000; ++i) {
        // For i = 20000 the row is 460.1,t2,2,20000. The first column takes 977 * 7 = 6839
        // distinct texts, the third only 11.
        text += std::to_string(i % 977) + "." + std::to_string(i % 7) + ",";
        // The first 20000 rows of this column look numeric and text starts only after them, so
        // slots already filled with numbers have to be turned into codes.
        text += i < 20000 ? std::to_string(i % 5) : "t" + std::to_string(i % 3);
        text += "," + std::to_string(i % 11) + "," + std::to_string(i) + "\n";
    }
    CsvOptions plain;
    plain.labelLimit = 1 << 20;
    // The plain reading must give codes for forced as well, although its fields are all numbers,
    // because slot 2 is compared with them below.
    plain.numericLabelLimitFor = [](const std::string &name) { return name == "forced" ? 1u << 20 : 32u; };
    const CsvTable reference = read(text, plain);
    // Copied from plain, so the two readings differ only in where the values go, not in limits.
    CsvOptions direct = plain;
    direct.direct = [](const std::string &name) { return name != "kept"; };
    // Codes asks for label codes even though the fields of forced are numbers. Under Auto the
    // content decides: num stays numeric and late ends up as codes.
    direct.directMode = [](const std::string &name) {
        return name == "forced" ? DirectMode::Codes : DirectMode::Auto;
    };
    CsvTable t = read(text, direct);
    ASSERT_EQ(t.direct.width(), 3);
    ASSERT_EQ(t.direct.rows(), 30000);
    // A column outside the row store has slot -1 and keeps its values in its own vectors.
    EXPECT_EQ(t.columns[3].slot, -1);
    EXPECT_EQ(t.columns[3].numbers, reference.columns[3].numbers);
    EXPECT_TRUE(t.columns[1].slotsHoldCodes);
    for (int c = 0; c < 3; ++c) {
        // valueCount still reports the 30000 rows although the column's own vectors are empty, so
        // callers must not take the vectors' size for the number of values.
        EXPECT_EQ(t.columns[c].valueCount(), 30000);
        EXPECT_TRUE(t.columns[c].numbers.empty() && t.columns[c].codes.empty());
        EXPECT_EQ(t.columns[c].labels.strings(), reference.columns[c].labels.strings());
        EXPECT_EQ(t.columns[c].allNumeric, reference.columns[c].allNumeric);
    }
    // Mismatches are counted over the 90000 cells and checked once, so a fault gives one message
    // and not thousands.
    int wrong = 0;
    t.direct.forEachRow([&](std::int64_t row, const double *slots) {
        const auto n = static_cast<std::size_t>(row);
        wrong += slots[0] != reference.columns[0].numbers[n];
        wrong += slots[1] != reference.columns[1].codes[n];
        wrong += slots[2] != reference.columns[2].codes[n];
    });
    EXPECT_EQ(wrong, 0);
    // Handed over whole, with room for more rows set to 0.
    std::vector<double> x;
    t.direct.moveInto(x, 30002);
    // The 30002 rows of three slots leave two rows beyond the 30000 that were read.
    ASSERT_EQ(x.size(), 3u * 30002);
    // Values lie row by row, so row r, slot c is at 3 * r + c. Here that is 3 * 29999 + 1 = 89998,
    // the code of the last row that was read.
    EXPECT_EQ(x[3 * 29999 + 1], reference.columns[1].codes[29999]);
    EXPECT_EQ(x[3 * 30001], 0.0);
    // The store is empty after the move, so its rows must be used before moveInto or taken from x.
    EXPECT_EQ(t.direct.rows(), 0);
}

// A file to be refused and a part of the message expected. The tests search for the text, so it
// may leave out the rest of the message.
struct BadCsv {
    const char *text;
    const char *message;
};

TEST(CsvReader, BadFilesNameTheirFault) {
    const BadCsv cases[] = {
        {"a,b\n1,2\n3\n", "t.csv: row 2 has 1 fields; the header has 2"},
        {"a,b\n1,\n", "t.csv: row 1, column \"b\": missing value"},
        {"a,b\n1, NA \n", "t.csv: row 1, column \"b\": missing value ( NA )"},
        {"a,a\n1,2\n", "column name \"a\" appears twice"},
        {"a,b\n1,\"2\n", "t.csv: row 1: malformed CSV (a quoted field is not closed)"},
        {"a,b\n1,2\"x\n", "t.csv: line 2: malformed CSV"},
        {"", "the file is empty"},
    };
    for (const BadCsv &c : cases) {
        try {
            read(c.text);
            // Records the failure without leaving the loop, so the remaining cases still run.
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const InputError &e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

// The same data saved with LF, CRLF or lone-CR line ends reads the same: a
// line break inside a quoted field is LF, and messages count lines alike.
TEST(CsvReader, LineEndsInAndBetweenQuotedFields) {
    for (const char *eol : {"\n", "\r\n", "\r"}) {
        // Ends each part with the line end under test. A part may stop inside a quoted field,
        // which puts that line end into the field itself.
        auto lines = [&](std::initializer_list<const char *> parts) {
            std::string text;
            for (const char *p : parts) text += std::string(p) + eol;
            return text;
        };
        // The last field has a doubled quote right before and right after its line break, so it
        // must come out as a, quote, line feed, quote, b.
        const CsvTable t = read(lines({"name,v", "\"two", "lines\",1", "\"a\"\"", "\"\"b\",2"}));
        ASSERT_EQ(t.rowCount, 2) << eol;
        EXPECT_EQ(t.columns[0].labels.strings(), (std::vector<std::string>{"two\nlines", "a\"\n\"b"}));
        try {
            read(lines({"name,v", "\"two", "lines\",1", "x,2\""}));
            ADD_FAILURE() << "accepted";
        } catch (const InputError &e) {
            EXPECT_STREQ(e.what(), "t.csv: line 4: malformed CSV (a quote inside an unquoted field)") << eol;
        }
    }
    // CRLF split between two pieces of input.
    CsvReader reader("t.csv", {});
    const std::string text = "v\n\"a\r\nb\"\r\n";
    reader.feed(text.data(), 4);
    reader.feed(text.data() + 4, text.size() - 4);
    EXPECT_EQ(reader.finish().columns[0].labels.strings(), std::vector<std::string>{"a\nb"});
}

TEST(CsvReader, SecondByteOrderMarkIsRefused) {
    // The literals are split after BF because a hex escape takes in as many hex digits as follow,
    // and a and b are hex digits. One mark at the start is dropped; a second one is refused even
    // when it is inside the quotes of the first name.
    const BadCsv cases[] = {
        {"\xEF\xBB\xBF\xEF\xBB\xBF" "a,b\n1,2\n", "t.csv: the header starts with a second byte order mark (U+FEFF)"},
        {"\xEF\xBB\xBF" "\"\xEF\xBB\xBF" "a\",b\n1,2\n", "t.csv: the header starts with a second byte order mark"},
        {"a,\xEF\xBB\xBF" "b\n1,2\n", "t.csv: column 2 of the header starts with a byte order mark"},
    };
    for (const BadCsv &c : cases) {
        try {
            read(c.text);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const InputError &e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    // A mark inside a name is no mark at its start.
    EXPECT_EQ(read("a\xEF\xBB\xBF,b\n1,2\n").header[0], "a\xEF\xBB\xBF");
}

// Header faults are reported in header order, whatever their kind.
TEST(CsvReader, FirstHeaderFaultIsReported) {
    // A repeated name counts as a fault at its second place. In b,a,,a,b the empty column 3
    // therefore comes before the second a in column 4, and in c,b,a,c,a the second c in column 4
    // comes before the second a in column 5.
    const BadCsv cases[] = {
        {"b,a,,a,b\n", "column 3 of the header has no name"},
        {"b,a,a,,b\n", "column name \"a\" appears twice"},
        {"a,,a\n", "column 2 of the header has no name"},
        {"c,b,a,c,a\n", "column name \"c\" appears twice"},
        {"a,b,\xEF\xBB\xBF" "c,a\n", "column 3 of the header starts with a byte order mark"},
    };
    for (const BadCsv &c : cases) {
        try {
            read(c.text);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const InputError &e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

// A field or name of any length shows in a message as a short prefix and
// its length.
TEST(CsvReader, LongFieldsAreCutInMessages) {
    const std::string huge(100000, 'q'), prefix(40, 'q');
    // An empty message means that only the length of the error text is checked.
    const struct {
        std::string text;
        ColumnType type;
        std::string message;
    } cases[] = {
        {"x\n1\n\"" + huge + "\"\n", ColumnType::Numeric,
         "t.csv: row 2, column \"x\": \"" + prefix + "...\" (100000 bytes) is not a number (the column is given to --numeric)"},
        {"x\n1\n1" + huge.substr(0, 400).replace(0, 400, 400, '0') + "\n", ColumnType::Auto,
         "t.csv: row 2, column \"x\": 1" + std::string(39, '0') + "... (401 bytes) is not a finite number"},
        {"x\n \"NA" + huge + "\"\n", ColumnType::Auto, ""},
        {huge + ",y," + huge + "\n", ColumnType::Auto, "t.csv: column name \"" + prefix + "...\" (100000 bytes) appears twice in the header"},
    };
    for (const auto &c : cases) {
        try {
            // Either step may refuse: read throws for the stray quote and the repeated name,
            // schemaOf for the field that is not a number and the one that is not finite.
            const CsvTable t = read(c.text);
            schemaOf(t.columns[0], c.type, "t.csv");
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const InputError &e) {
            // The bound holds whatever the input length, here up to 100000 bytes in one field.
            EXPECT_LT(std::strlen(e.what()), 200u) << e.what();
            if (!c.message.empty()) { EXPECT_EQ(e.what(), c.message); }
        }
    }
    // Multi-byte characters are not cut in half.
    std::string accents;
    for (int i = 0; i < 50; ++i) accents += "\xC3\xA9";
    // The string has 1 + 50 * 2 = 101 bytes. A cut at 40 bytes would split the twentieth accent,
    // so the prefix steps back to 39 bytes: the a and 19 accents of two bytes.
    EXPECT_EQ(quoted("a" + accents), "\"a" + accents.substr(0, 38) + "...\" (101 bytes)");
    // Sixty bytes stay whole although a cut keeps only 40, so the limit for cutting lies above the
    // length of the prefix.
    EXPECT_EQ(excerpt(std::string(60, 'z')), std::string(60, 'z'));
}

TEST(ClassifyNumber, DecimalComma) {
    // With a comma as the mark, a point is refused, and so is a second comma, even at the end. The
    // last row has 19 digits before the comma, more than a double holds exactly, so it checks the
    // rounding.
    const NumberCase cases[] = {
        {"0,5", true, 0.5},   {"-1,25e2", true, -125.0}, {"3", true, 3.0},  {",5", true, 0.5},
        {"0.5", false, 0},    {"1,2,3", false, 0},       {"1,5,", false, 0}, {"1234567890123456789,5", true, 1234567890123456789.5},
    };
    for (const NumberCase &c : cases) {
        double v = -1.0;
        EXPECT_EQ(parseNumber(c.text, v, ','), c.ok) << c.text;
        if (c.ok) { EXPECT_EQ(v, c.value) << c.text; }
    }
}

// A column of decimal commas read with the point (or the other way round)
// is refused with a hint rather than turned into levels; read with its own
// mark it is numeric.
TEST(Schema, DecimalMarkOfTheFile) {
    std::string commas = "x;y\n";
    // Gives the rows 0,1;0 to 0,30;29, so x is text throughout when read with a point.
    for (int i = 0; i < 30; ++i) commas += "0," + std::to_string(i + 1) + ";" + std::to_string(i) + "\n";
    CsvOptions o;
    o.separator = ';';
    const CsvTable asPoint = read(commas, o);
    try {
        schemaOf(asPoint.columns[0], ColumnType::Auto, "t.csv");
        ADD_FAILURE() << "decimal commas read as levels";
    } catch (const InputError &e) {
        EXPECT_STREQ(e.what(), "t.csv: row 1, column \"x\": \"0,1\" is not a number, though 30 of 30 values would be "
                               "with a decimal comma; give --decimal , to read decimal commas, or --categorical x "
                               "to read the column as categorical");
    }
    // Asking for categorical outright lifts the refusal, so such a column can still be used as
    // labels.
    EXPECT_TRUE(schemaOf(asPoint.columns[0], ColumnType::Categorical, "t.csv").categorical);
    o.decimal = ',';
    const CsvTable asComma = read(commas, o);
    EXPECT_FALSE(schemaOf(asComma.columns[0], ColumnType::Auto, "t.csv").categorical);
    EXPECT_EQ(asComma.columns[0].numbers[1], 0.2);
    try {
        const CsvTable points = read("x\n1.5\n2.5\n3\n", o);
        // The schema is made by hand: a numeric column with no levels, as a trained model would
        // hold it.
        encodeForSchema(points.columns[0], ColumnSchema{"x", false, {}}, "new.csv");
        ADD_FAILURE() << "decimal points read with a comma";
    } catch (const InputError &e) {
        EXPECT_STREQ(e.what(), "new.csv: row 1, column \"x\": \"1.5\" is not a number (the column is numeric in the "
                               "model; give --decimal . to read decimal points)");
    }
    // A column that uses the point already gets no hint about commas.
    const CsvTable mixed = read("x;y\n1.5;1\n\"0,5\";2\n2;3\n", CsvOptions{';'});
    try {
        // Two of the three values are numbers with the point, so the column is refused for its one
        // text value. The comma in that value alone must not bring up the hint.
        schemaOf(mixed.columns[0], ColumnType::Auto, "t.csv");
        ADD_FAILURE();
    } catch (const InputError &e) {
        EXPECT_EQ(std::string(e.what()).find("--decimal"), std::string::npos) << e.what();
    }
    // Labels that are decimal-comma numbers sort by value.
    EXPECT_EQ(sortedLabels({"10,5", "9,5", "-1"}, ','), (std::vector<std::string>{"-1", "9,5", "10,5"}));
}

TEST(CsvTable, FindsColumnsInAnyOrder) {
    const CsvTable t = read("a,b,c,d\n1,2,3,4\n");
    // The names include repeats and steps backwards, so a lookup that relied on being asked in
    // file order would fail.
    for (const char *name : {"a", "b", "c", "d", "c", "a", "d", "d", "b"}) {
        // ASSERT, because the next line dereferences the pointer.
        ASSERT_NE(t.find(name), nullptr) << name;
        EXPECT_EQ(t.find(name)->name, name);
    }
    EXPECT_EQ(t.find("e"), nullptr);
}

// How a training column is typed from its fields, or refused.
TEST(Schema, ColumnTypeFromTheFields) {
    // Under Auto the share of numbers decides what a text value means. One number in two leaves
    // the column categorical, while two in three, as in 1, 0x10, 3, make the text look like a
    // mistake and the column is refused.
    const struct {
        const char *fields;  // one a line, under the header "x"
        ColumnType type;
        const char *outcome;  // "numeric", "categorical" or part of the message
    } cases[] = {
        {"1\n2\n3.5\n", ColumnType::Auto, "numeric"},
        {"1e-400\n2\n", ColumnType::Auto, "numeric"},
        {"a\nb\n1\n", ColumnType::Auto, "categorical"},
        {"a\ninf\nnan\n", ColumnType::Auto, "categorical"},
        {"1\n2\n3\nnan\n", ColumnType::Auto, "row 4, column \"x\": nan is not a finite number"},
        {"1\n2\n1e309\n", ColumnType::Auto, "t.csv: row 3, column \"x\": 1e309 is not a finite number"},
        {"1\ninf\n2\n", ColumnType::Auto, "row 2, column \"x\": inf is not a finite number"},
        {"1.5\n2\n3\n\"1,000\"\n", ColumnType::Auto,
         "row 4, column \"x\": \"1,000\" is not a number, though 3 of 4 values are; correct it, or give "
         "--categorical x"},
        {"1\n0x10\n3\n", ColumnType::Auto, "row 2, column \"x\": \"0x10\" is not a number, though 2 of 3"},
        {"1\nb\n", ColumnType::Auto, "categorical"},
        {"1\nb\n", ColumnType::Numeric, "row 2, column \"x\": \"b\" is not a number (the column is given to --numeric)"},
        {"1\n-inf\n", ColumnType::Numeric, "-inf is not a finite number (the column is given to --numeric)"},
        {"1\n2\n", ColumnType::Categorical, "categorical"},
        {"1\nnan\n", ColumnType::Categorical, "categorical"},
    };
    for (const auto &c : cases) {
        const CsvTable t = read(std::string("x\n") + c.fields);
        const std::string outcome = c.outcome;
        const bool accepted = outcome == "numeric" || outcome == "categorical";
        try {
            const ColumnSchema s = schemaOf(t.columns[0], c.type, "t.csv");
            // When a refusal was expected but the column was accepted, outcome holds a message
            // part, so this comparison fails and reports it.
            EXPECT_EQ(s.categorical ? "categorical" : "numeric", outcome) << c.fields;
        } catch (const InputError &e) {
            EXPECT_FALSE(accepted) << c.fields << ": " << e.what();
            if (!accepted) { EXPECT_NE(std::string(e.what()).find(outcome), std::string::npos) << c.fields << ": " << e.what(); }
        }
    }
}

TEST(Schema, UnknownLevelOfNewDataIsAnError) {
    const CsvTable train = read("c\nred\nblue\nred\n");
    const ColumnSchema s = schemaOf(train.columns[0], ColumnType::Auto, "t.csv");
    // Levels are sorted and not kept in order of appearance, red being first in the data.
    EXPECT_EQ(s.levels, (std::vector<std::string>{"blue", "red"}));
    // Codes count from 1 in the order of the levels: blue is 1 and red is 2, so red, blue, red
    // becomes 2, 1, 2.
    EXPECT_EQ(encodeColumn(train.columns[0], s), (std::vector<double>{2, 1, 2}));
    const CsvTable fresh = read("c\nblue\ngreen\n");
    try {
        encodeForSchema(fresh.columns[0], s, "new.csv");
        ADD_FAILURE() << "unknown level accepted";
    } catch (const InputError &e) {
        EXPECT_STREQ(e.what(),
                     "new.csv: row 2, column \"c\": level \"green\" was not seen in training "
                     "(--unseen-levels right or mode routes such levels)");
    }
}

}  // namespace
}  // namespace thornbeck::cli
