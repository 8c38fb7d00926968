// The --libxo options: word lists, brief letters and the command line.
#include "handle.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace xo {

namespace {

// Turns libxo option strings into a style, flags and an indent step on a handle. xo_parse_args
// takes the --libxo arguments out of argv, and xo_set_options takes a string directly; both end in
// the same two readers, apply_words for comma lists and apply_letters for brief letters. Settings
// are written to the handle as they are read, so those ahead of a refused word stay in force when
// -1 comes back.
struct FlagWord {
    const char* name;
    xo_xof_flags_t flag;
};

// Searched in this order; a word may be any prefix of a name.
constexpr FlagWord flag_words[] = {
    {"color", XOF_COLOR_ALLOWED},
    {"color-force", XOF_COLOR},
    {"columns", XOF_COLUMNS},
    {"debug", XOF_DEBUG},
    {"dtrt", XOF_DTRT},
    {"flush", XOF_FLUSH},
    {"flush-line", XOF_FLUSH_LINE},
    {"ignore-close", XOF_IGNORE_CLOSE},
    {"info", XOF_INFO},
    {"keys", XOF_KEYS},
    {"log-gettext", XOF_LOG_GETTEXT},
    {"log-syslog", XOF_LOG_SYSLOG},
    {"no-humanize", XOF_NO_HUMANIZE},
    {"no-locale", XOF_NO_LOCALE},
    {"no-retain", XOF_RETAIN_NONE},
    {"no-top", XOF_NO_TOP},
    {"not-first", XOF_NOT_FIRST},
    {"pretty", XOF_PRETTY},
    {"retain", XOF_RETAIN_ALL},
    {"underscores", XOF_UNDERSCORES},
    {"units", XOF_UNITS},
    {"utf8", XOF_UTF8},
    {"warn", XOF_WARN},
    {"warn-xml", XOF_WARN_XML},
    {"xpath", XOF_XPATH},
};

// The index of a name is stored as the handle's style, so the order here must agree with the
// XO_STYLE_ values.
constexpr const char* style_names[] = {"text", "xml", "json", "html"};

// Accepts 0 to 64. A number too large for long comes back from strtol as LONG_MAX and is refused
// by the same range test.
int set_indent(xo_handle_t* h, const char* digits)
{
    char* end = nullptr;
    long n = std::strtol(digits, &end, 10);
    if (end == digits || n < 0 || n > 64)
        return -1;
    h->indent_step = static_cast<int>(n);
    return 0;
}

// Exact words are tried before the prefix search over flag_words, so "no-color" and "indent" never
// reach that table. An empty item, as in "xml,", matches nothing and is refused.
int apply_word(xo_handle_t* h, const std::string& item, bool& style_seen)
{
    // Either separator works: "indent=4" and "indent:4" both give the word "indent" and the value
    // "4".
    size_t sep = item.find_first_of("=:");
    std::string word = item.substr(0, sep);
    std::string value = sep == std::string::npos ? "" : item.substr(sep + 1);

    for (xo_style_t s = 0; s < 4; s++) {
        if (word == style_names[s]) {
            // The first style in a list wins: "xml,json" keeps xml, reports json and carries on
            // with the next word.
            if (style_seen) {
                complain("ignoring multiple styles: '%s'", word.c_str());
            } else {
                style_seen = true;
                h->style = s;
            }
            return 0;
        }
    }
    if (word == "no-color") {
        // Both bits go, so this also undoes an earlier "color-force"; a colour word later in the
        // list sets its bit again.
        h->flags &= ~(XOF_COLOR_ALLOWED | XOF_COLOR);
        return 0;
    }
    if (word == "indent") {
        if (set_indent(h, value.c_str()) < 0) {
            complain("invalid indent value: '%s'", value.c_str());
            return -1;
        }
        return 0;
    }
    if (word == "colors" || word == "map" || word == "map-file" || word == "filter")
        return 0; // accepted; colour maps and filters change nothing here
    if (word == "encoder" || (!word.empty() && word[0] == '@')) {
        complain("encoder not available: '%s'", word[0] == '@' ? word.c_str() + 1 : value.c_str());
        return -1;
    }
    if (!word.empty()) {
        for (const FlagWord& f : flag_words) {
            // The first match wins, so short words depend on the table order: "col" gives color,
            // while "colu" is needed for columns. A full name must stand before longer names that
            // begin with it, as warn does before warn-xml.
            if (std::strncmp(f.name, word.c_str(), word.size()) == 0) {
                h->flags |= f.flag;
                return 0;
            }
        }
    }
    complain("unknown libxo option value: '%s'", item.c_str());
    return -1;
}

int apply_words(xo_handle_t* h, const char* list)
{
    // Lives for one list, so a later option string may choose another style.
    bool style_seen = false;
    std::string all(list);
    size_t start = 0;
    while (true) {
        size_t comma = all.find(',', start);
        std::string item = all.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (apply_word(h, item, style_seen) < 0)
            return -1;
        if (comma == std::string::npos)
            return 0;
        start = comma + 1;
    }
}

// Here the last style wins: "XJ" ends as JSON. Unknown letters are reported and skipped, so the
// result is 0 in every case.
int apply_letters(xo_handle_t* h, const char* letters)
{
    for (const char* p = letters; *p != '\0'; p++) {
        switch (*p) {
        case 'c': h->flags |= XOF_COLOR_ALLOWED; break;
        case 'f': h->flags |= XOF_FLUSH; break;
        case 'F': h->flags |= XOF_FLUSH_LINE; break;
        case 'g': h->flags |= XOF_LOG_GETTEXT; break;
        case 'H': h->style = XO_STYLE_HTML; break;
        case 'I': h->flags |= XOF_INFO; break;
        case 'i': {
            int n = 0;
            // Peeks at p[1] and stops on the last digit, because the for loop steps past it.
            // Reading ends once n reaches 64, which keeps n below 640; the next loop drops the
            // remaining digits. An "i" without digits sets 0.
            while (p[1] >= '0' && p[1] <= '9' && n < 64)
                n = n * 10 + (*++p - '0');
            while (p[1] >= '0' && p[1] <= '9')
                p++;
            h->indent_step = n;
            break;
        }
        case 'J': h->style = XO_STYLE_JSON; break;
        case 'k': h->flags |= XOF_KEYS; break;
        case 'n': h->flags |= XOF_NO_HUMANIZE; break;
        case 'P': h->flags |= XOF_PRETTY; break;
        case 'T': h->style = XO_STYLE_TEXT; break;
        case 'U': h->flags |= XOF_UNITS; break;
        case 'u': h->flags |= XOF_UNDERSCORES; break;
        case 'W': h->flags |= XOF_WARN; break;
        case 'X': h->style = XO_STYLE_XML; break;
        case 'x': h->flags |= XOF_XPATH; break;
        default: complain("unknown option: '%s'", p); break;
        }
    }
    return 0;
}

int apply_options(xo_handle_t* h, const char* input)
{
    if (input[0] == ':')
        return apply_letters(h, input + 1);
    return apply_words(h, input);
}

// The name warnings are prefixed with: argv[0] after its last '/', without
// a trailing ".test".
void name_program(const char* argv0)
{
    // Static, so the pointer handed to set_program still points to live storage after the return.
    static std::string name;
    if (program_name() != nullptr || argv0 == nullptr)
        return;
    const char* slash = std::strrchr(argv0, '/');
    name = slash != nullptr ? slash + 1 : argv0;
    // The size must exceed 5, so a program called just ".test" keeps its name.
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".test") == 0)
        name.resize(name.size() - 5);
    set_program(name.c_str());
}

} // namespace

} // namespace xo

// A null input changes nothing and counts as success.
int xo_set_options(xo_handle_t* xop, const char* input)
{
    if (input == nullptr)
        return 0;
    return xo::apply_options(xo::resolve(xop), input);
}

// Returns the new argument count, or -1 at the first refused option, when argv may already be
// partly compacted.
int xo_parse_args(int argc, char** argv)
{
    if (argc < 1 || argv == nullptr)
        return argc;
    xo::name_program(argv[0]);
    xo_handle_t* h = xo::resolve(nullptr);
    int kept = 1;
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        if (std::strncmp(arg, "--libxo", 7) != 0) {
            // kept never passes i, so arguments can be moved down in place without overwriting one
            // not yet read.
            argv[kept++] = argv[i];
            continue;
        }
        const char* rest = arg + 7;
        int status;
        if (*rest == '\0') {
            if (i + 1 >= argc) {
                xo::complain("missing libxo option");
                return -1;
            }
            // The option string is the next argument, and the extra step of i keeps it out of the
            // kept ones.
            status = xo::apply_options(h, argv[++i]);
        } else if (*rest == '=') {
            status = xo::apply_words(h, rest + 1);
        } else if (*rest == ':') {
            status = xo::apply_letters(h, rest + 1);
        } else if (std::strcmp(rest, "-check") == 0) {
            std::exit(121);
        } else {
            xo::complain("unknown libxo option: '%s'", arg);
            return -1;
        }
        if (status < 0)
            return -1;
    }
    // kept is at most argc, so this lands at the latest on the null slot that ends argv.
    argv[kept] = nullptr;
    // Tested after the loop so that a late "no-color" still counts. Allowed colour turns on for a
    // terminal only; "color-force" has set XOF_COLOR itself.
    if ((h->flags & XOF_COLOR_ALLOWED) && isatty(STDOUT_FILENO))
        h->flags |= XOF_COLOR;
    return kept;
}
