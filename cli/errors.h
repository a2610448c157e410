// Errors of the command-line layer. An InputError is something the person
// running the program can fix (a bad file, column or option); it ends the
// command with one line on stderr and status 2.
#ifndef THORNBECK_CLI_ERRORS_H
#define THORNBECK_CLI_ERRORS_H

#include <stdexcept>
#include <string>
#include <string_view>

namespace thornbeck::cli {

class InputError : public std::runtime_error {
public:
    explicit InputError(const std::string &message) : std::runtime_error(message) {}
};

// Text read from a file or an option as it appears in a message: whole
// when short; else its first bytes (never half a UTF-8 character) and its
// length, so that a huge field cannot flood the terminal.
inline constexpr std::size_t kWholeInMessages = 60;

inline std::size_t shownBytes(std::string_view text) {
    if (text.size() <= kWholeInMessages) return text.size();
    std::size_t shown = 40;
    while (shown > 0 && (static_cast<unsigned char>(text[shown]) & 0xC0) == 0x80) --shown;
    return shown;
}

inline std::string excerpt(std::string_view text) {
    const std::size_t shown = shownBytes(text);
    std::string out(text.substr(0, shown));
    if (shown < text.size()) out += "... (" + std::to_string(text.size()) + " bytes)";
    return out;
}

// Quotes a name for a message: column "Sepal.Length"; a long one is cut as
// excerpt() cuts it, its length after the closing quote.
inline std::string quoted(const std::string &name) {
    const std::size_t shown = shownBytes(name);
    std::string out = "\"";
    out.append(name, 0, shown);
    if (shown < name.size()) out += "...\" (" + std::to_string(name.size()) + " bytes)";
    else out += '"';
    return out;
}

// Text as it may go to a terminal: control characters (C0, DEL and the
// UTF-8 encoded C1 range) as escapes, so that a name or a level read from a
// file can neither break a one-line message nor move the cursor.
inline std::string printable(std::string_view text) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c == 0x7F) out += std::string("\\x") + hex[c >> 4] + hex[c & 15];
        else if (c1) {
            const auto d = static_cast<unsigned char>(text[++i]);
            out += std::string("\\u00") + hex[d >> 4] + hex[d & 15];
        } else out += static_cast<char>(c);
    }
    return out;
}

}  // namespace thornbeck::cli

#endif
