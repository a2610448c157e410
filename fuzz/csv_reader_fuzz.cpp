// Fuzzes the CSV reader: the first byte chooses the separator and the label
// limit, the second where the input is cut into two pieces (the reader is
// fed incrementally) and, by its second bit, the decimal comma; every column
// that reads is then given a schema and encoded, as training does.
#include <cstdint>
#include <string>

#include "csv_reader.h"
#include "data_frame.h"
#include "errors.h"

using namespace thornbeck::cli;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 2) return 0;
    static const char separators[] = {',', ';', '\t', '|'};
    CsvOptions options;
    options.separator = separators[data[0] & 3];
    options.labelLimit = 1 + ((data[0] >> 2) & 63);
    options.decimal = (data[1] & 2) != 0 ? ',' : '.';
    const std::size_t cut = size > 2 ? data[1] % (size - 2) : 0;
    const char *text = reinterpret_cast<const char *>(data + 2);
    const std::size_t length = size - 2;
    try {
        CsvReader reader("fuzz", options);
        reader.feed(text, cut);
        reader.feed(text + cut, length - cut);
        const CsvTable table = reader.finish();
        for (const CsvColumn &column : table.columns) {
            if (static_cast<std::int64_t>(column.numbers.size()) != table.rowCount) __builtin_trap();
            if (!column.labelsOverflow && static_cast<std::int64_t>(column.codes.size()) != table.rowCount) __builtin_trap();
            if (column.labels.size() > options.labelLimit) __builtin_trap();
            // Line breaks in quoted fields are LF; an unquoted field holds no CR.
            for (std::size_t l = 0; l < column.labels.size(); ++l)
                if (column.labels[l].find('\r') != std::string_view::npos) __builtin_trap();
            try {
                const ColumnType type = (data[0] & 0x80) != 0 ? ColumnType::Categorical
                                        : (data[1] & 1) != 0  ? ColumnType::Numeric
                                                              : ColumnType::Auto;
                const ColumnSchema schema = schemaOf(column, type, "fuzz", options.labelLimit);
                const auto values = encodeColumn(column, schema);
                if (static_cast<std::int64_t>(values.size()) != table.rowCount) __builtin_trap();
                encodeForSchema(column, schema, "fuzz");
            } catch (const InputError &) {
            }
        }
    } catch (const InputError &) {
    }
    return 0;
}
