// Writes or checks everything derived from src/settings/layout_list.h: the
// constants section of include/thornbeck.h and R-package/R/constants.R
// (generated text, compared whole), and R-package/src/init.c, whose
// registered routines must have the argument counts, and whose type tables
// the argument types, of their declarations in include/thornbeck.h.
//
// usage: settings_constants --check SOURCE_DIR   (exit status 1 on drift)
//        settings_constants --write SOURCE_DIR   (rewrites the two files)
#include <array>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "settings/layout_list.h"

namespace {

// One constant of a list. The position is 0-based, as the C header prints it; the R text shifts it
// by the list's rOffset.
struct Entry {
    std::string name, rName, meaning;
    int position;
};
// One group of constants, written as #defines under prefix and as one named R vector called rName.
struct List {
    std::string prefix, rName, title;
    int rOffset;
    // Set from rOffset != 0: a list whose numbers R takes unshifted, such as codes rather than
    // positions, gets no count constant.
    bool counted;
    std::vector<Entry> entries;
};

// Expands the layout lists into data, in their declared order. Both generators call this, so the
// header and the R file cannot disagree on names, positions or meanings.
std::vector<List> lists() {
    std::vector<List> all;
#define ENTRY(NAME, position, rName, meaning) \
    all.back().entries.push_back({#NAME, #rName, meaning, position});
// The list must be pushed before MACRO(ENTRY) expands, because every ENTRY appends to all.back().
// The other way round, entries would land in the preceding list, or in an empty vector for the
// first one.
#define LIST(MACRO, prefix, rName, rOffset, title)                    \
    all.push_back({prefix, rName, title, rOffset, rOffset != 0, {}}); \
    MACRO(ENTRY)
    THORNBECK_LAYOUT_LISTS(LIST)
#undef LIST
#undef ENTRY
    return all;
}

// Only the start of the marker's line, which is enough for main to find the section. If either
// marker changes here, the copy in the header must be changed by hand too, since --write also
// locates the old section by them and stops with status 2 when they are absent.
const char *kHeaderBegin = "/* ---- constants: generated from src/settings/layout_list.h";
const char *kHeaderEnd = "/* ---- end of the generated constants ---- */";

std::string headerSection() {
    std::ostringstream o;
    o << kHeaderBegin << " by\n"
      << " * tests/settings/settings_constants --write; a test fails when they drift.\n"
      << " * Positions are 0-based. ---- */\n\n"
      << "/* An entry of the settings vector that the library is to decide. */\n"
      << "#define THORNBECK_CHOOSE (-1)\n";
    for (const List &l : lists()) {
        o << "\n/* " << l.title << ". */\n";
        for (const Entry &e : l.entries)
            o << "#define " << l.prefix << e.name << " " << e.position << " /* " << e.meaning << " */\n";
        // This is the number of entries, so it serves as a vector length only while the positions
        // run from 0 without gaps.
        if (l.counted) o << "#define " << l.prefix << "COUNT " << l.entries.size() << "\n";
    }
    o << kHeaderEnd << "\n";
    return o.str();
}

std::string rConstants() {
    std::ostringstream o;
    o << "# Positions in the library's vectors, and its status codes: generated from\n"
      << "# src/settings/layout_list.h by tests/settings/settings_constants --write;\n"
      << "# a test fails when this file drifts. Positions are 1-based.\n\n"
      << "# An entry of the settings vector that the library is to decide.\n"
      << "choose_setting <- -1L\n";
    for (const List &l : lists()) {
        o << "\n# " << l.title << (l.counted ? " (1-based positions)" : "") << ".\n" << l.rName << " <- c(\n";
        // The comma or closing parenthesis goes before the meaning, because an R comment swallows
        // the rest of its line. The last entry closes the vector, so a list needs at least one
        // entry to give valid R.
        for (std::size_t i = 0; i < l.entries.size(); ++i) {
            const Entry &e = l.entries[i];
            // The sum is formed before << applies: position 4 prints as 5L with rOffset 1 and as
            // 4L with rOffset 0.
            o << "    " << e.rName << " = " << e.position + l.rOffset << "L"
              << (i + 1 < l.entries.size() ? "," : ")") << "  # " << e.meaning << "\n";
        }
        if (l.counted) o << l.rName << "_count <- " << l.entries.size() << "L\n";
    }
    return o.str();
}

// Binary mode keeps line endings as they are on disk, since the texts are compared byte by byte.
// On failure text is left untouched; an empty file succeeds with empty text.
bool readFile(const std::string &path, std::string &text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    text = s.str();
    return true;
}

bool writeFile(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    return static_cast<bool>(out);
}

// The first line where two texts differ, for the message.
std::string firstDifference(const std::string &a, const std::string &b) {
    std::istringstream x(a), y(b);
    std::string p, q;
    for (int line = 1;; ++line) {
        const bool more = static_cast<bool>(std::getline(x, p)),
                   other = static_cast<bool>(std::getline(y, q));
        if (!more && !other) return "(no difference)";
        if (!more || !other || p != q)
            return "line " + std::to_string(line) + ": expected \"" + (more ? p : "") + "\", found \"" +
                   (other ? q : "") + "\"";
    }
}

// The argument types of every routine the header declares: 'd' for a
// double pointer, 'i' for an int (or void) pointer, 'v' for a value.
std::map<std::string, std::string> declaredArguments(const std::string &header) {
    std::map<std::string, std::string> routines;
    // Matches only a return type of one lower-case word, optionally a pointer. The parameter list
    // ends at the first closing parenthesis, so a parameter that itself contains parentheses would
    // be cut short.
    const std::regex declaration(R"re(THORNBECK_API\s+[a-z]+\s+\*?\s*(\w+)\s*\(([^)]*)\))re");
    for (std::sregex_iterator it(header.begin(), header.end(), declaration), end; it != end; ++it) {
        const std::string params = (*it)[2];
        std::string types;
        std::stringstream list(params);
        std::string param;
        while (std::getline(list, param, ',')) {
            if (param.find_first_not_of(" \t\n") == std::string::npos ||
                param.find("void") != std::string::npos) {
                if (param.find('*') == std::string::npos) continue;  // (void)
            }
            // The star is tested before the type, so a double passed by value becomes 'v', not
            // 'd'. For example, "double *x, int *n, int k" gives "div".
            if (param.find('*') == std::string::npos)
                types += 'v';
            else if (param.find("double") != std::string::npos)
                types += 'd';
            else
                types += 'i';
        }
        routines[(*it)[1]] = types;
    }
    return routines;
}

// Works on the text of both files through regular expressions and returns the number of
// mismatches, printing each. The type tables are collected first because the registrations refer
// to them by name.
int checkInit(const std::string &header, const std::string &init) {
    int problems = 0;
    const auto declared = declaredArguments(header);
    std::map<std::string, std::string> tables;
    const std::regex table(
        R"re(static\s+R_NativePrimitiveArgType\s+(\w+)\s*\[\s*(\d+)\s*\]\s*=\s*\{([^}]*)\})re");
    for (std::sregex_iterator it(init.begin(), init.end(), table), end; it != end; ++it) {
        std::string types;
        const std::string body = (*it)[3];
        const std::regex type(R"re(REALSXP|INTSXP)re");
        // The outer loop's end serves here too: a default-constructed iterator equals any
        // exhausted one.
        for (std::sregex_iterator t(body.begin(), body.end(), type); t != end; ++t)
            types += t->str() == "REALSXP" ? 'd' : 'i';
        // A table declared with [3] that lists REALSXP, INTSXP yields "di", two letters against 3,
        // and counts as a problem. It is stored all the same, so the comparison below uses what it
        // really lists.
        if (types.size() != std::stoul((*it)[2])) {
            std::printf("init.c: table %s declares %s entries but lists %zu\n", std::string((*it)[1]).c_str(),
                        std::string((*it)[2]).c_str(), types.size());
            ++problems;
        }
        tables[(*it)[1]] = types;
    }
    const std::regex entry(R"re(\{\s*"(\w+)"\s*,\s*\(DL_FUNC\)\s*&\s*(\w+)\s*,\s*(\d+)\s*,\s*(\w+)\s*\})re");
    const std::regex shortEntry(R"re(ROUTINE\(\s*(\w+)\s*,\s*(\d+)\s*\))re");
    std::vector<std::array<std::string, 3>> registered;
    // Takes the C function's name, not the quoted one, as the key for looking up the header's
    // declaration.
    for (std::sregex_iterator it(init.begin(), init.end(), entry), end; it != end; ++it)
        registered.push_back({(*it)[2], (*it)[3], (*it)[4]});
    // The short form carries no type table; "NULL" makes it look like a full entry registered
    // without one.
    for (std::sregex_iterator it(init.begin(), init.end(), shortEntry), end; it != end; ++it)
        registered.push_back({(*it)[1], (*it)[2], "NULL"});
    for (const auto &[name, count, types] : registered) {
        const auto found = declared.find(name);
        if (found == declared.end()) continue;  // the package's own helpers
        const std::string &arguments = found->second;
        // One letter stands for one argument, so the string's length is the argument count.
        if (std::to_string(arguments.size()) != count) {
            std::printf("init.c: %s is registered with %s arguments; thornbeck.h declares %zu\n",
                        name.c_str(), count.c_str(), arguments.size());
            ++problems;
        }
        // Comes after the count check, so routines taking values still have their number of
        // arguments verified; only the type comparison is skipped.
        if (arguments.find('v') != std::string::npos) continue;  // not callable through .C
        if (types != "NULL") {
            const auto t = tables.find(types);
            if (t == tables.end()) {
                std::printf("init.c: %s names the type table %s, which init.c does not define\n",
                            name.c_str(), types.c_str());
                ++problems;
            } else if (t->second != arguments) {
                std::printf("init.c: the type table %s does not list the argument types of %s\n",
                            types.c_str(), name.c_str());
                ++problems;
            }
        }
    }
    // The loop above sees only what is registered, so a routine left out altogether would pass
    // unnoticed. These two are therefore required by name.
    for (const char *needed : {"thornbeck_settings", "thornbeck_syntheticCases"}) {
        bool found = false;
        for (const auto &r : registered) found = found || r[0] == needed;
        if (!found) {
            std::printf("init.c: %s is not registered\n", needed);
            ++problems;
        }
    }
    return problems;
}

}  // namespace

// Exit status 0 means matching or written, 1 means drift found by --check, and 2 means wrong
// usage, an unreadable input, missing markers or a failed write.
int main(int argc, char **argv) {
    if (argc != 3 || (std::string(argv[1]) != "--check" && std::string(argv[1]) != "--write")) {
        std::fprintf(stderr, "usage: settings_constants --check|--write SOURCE_DIR\n");
        return 2;
    }
    const bool write = std::string(argv[1]) == "--write";
    const std::string root = argv[2];
    const std::string headerPath = root + "/include/thornbeck.h", rPath = root + "/R-package/R/constants.R",
                      initPath = root + "/R-package/src/init.c";
    std::string header, rFile, init;
    // Both files are needed in either mode. constants.R is not read here, because --write can
    // create it and --check reports its absence as drift.
    if (!readFile(headerPath, header) || !readFile(initPath, init)) {
        std::fprintf(stderr, "settings_constants: cannot read %s or %s\n", headerPath.c_str(),
                     initPath.c_str());
        return 2;
    }
    const std::size_t begin = header.find(kHeaderBegin), endMark = header.find(kHeaderEnd);
    if (begin == std::string::npos || endMark == std::string::npos || endMark < begin) {
        std::fprintf(stderr, "settings_constants: %s has no generated constants section\n",
                     headerPath.c_str());
        return 2;
    }
    // One past the newline that ends the marker's line, matching the newline headerSection()
    // appends. Stopping at the marker itself would add a blank line with every --write.
    const std::size_t end = header.find('\n', endMark) + 1;
    const std::string section = headerSection(), rText = rConstants();
    if (write) {
        // Only the text between the markers is replaced; the declarations around it are carried
        // over unchanged.
        const std::string updated = header.substr(0, begin) + section + header.substr(end);
        if (!writeFile(headerPath, updated) || !writeFile(rPath, rText)) {
            std::fprintf(stderr, "settings_constants: cannot write\n");
            return 2;
        }
        std::printf("wrote the constants of include/thornbeck.h and R-package/R/constants.R\n");
        return 0;
    }
    // From here problems are counted rather than returned at once, so one run reports every drift.
    int problems = 0;
    if (header.substr(begin, end - begin) != section) {
        std::printf("include/thornbeck.h: the constants differ from src/settings/layout_list.h, %s\n",
                    firstDifference(section, header.substr(begin, end - begin)).c_str());
        ++problems;
    }
    if (!readFile(rPath, rFile)) {
        std::printf("R-package/R/constants.R is missing\n");
        ++problems;
    } else if (rFile != rText) {
        std::printf("R-package/R/constants.R differs from src/settings/layout_list.h, %s\n",
                    firstDifference(rText, rFile).c_str());
        ++problems;
    }
    // init.c is only checked, never rewritten, so a mismatch found here has to be corrected by
    // hand.
    problems += checkInit(header, init);
    if (problems)
        std::printf("(run settings_constants --write to regenerate the constants)\n");
    else
        std::printf("the header's and the R package's constants and init.c match their definitions\n");
    // The count is reduced to 1 because an exit status may keep only its low 8 bits, where 256
    // problems would read as 0.
    return problems == 0 ? 0 : 1;
}
