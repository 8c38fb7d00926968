/*
 * Renders a file mode as text in the style of ls, and compiles chmod-style mode text, octal or
 * symbolic, into steps that can be applied to many modes. setmode parses the text and has add_step
 * turn each clause into one or more steps; getmode then runs those steps in order over a given
 * mode. The umask is read at compile time and folded into the step bits, so changing it later does
 * not alter a compiled change. Bad text gives an empty result with errno set to EINVAL.
 */
#include "host/mode.h"

#include <cerrno>
#include <csignal>

namespace host {

// Writes 12 bytes: the type, nine permission characters, a space and the NUL. An execute position
// also shows the set-id or sticky bit, lower case when execute is set too and upper case when it
// is not. A regular file with mode 04755 becomes "-rwsr-xr-x ".
void strmode(mode_t mode, char* buf)
{
    char type = '?';
    switch (mode & S_IFMT) {
    case S_IFDIR: type = 'd'; break;
    case S_IFCHR: type = 'c'; break;
    case S_IFBLK: type = 'b'; break;
    case S_IFREG: type = '-'; break;
    case S_IFLNK: type = 'l'; break;
    case S_IFSOCK: type = 's'; break;
    case S_IFIFO: type = 'p'; break;
    }
    buf[0] = type;
    buf[1] = (mode & S_IRUSR) ? 'r' : '-';
    buf[2] = (mode & S_IWUSR) ? 'w' : '-';
    buf[3] = (mode & S_ISUID) ? ((mode & S_IXUSR) ? 's' : 'S') : ((mode & S_IXUSR) ? 'x' : '-');
    buf[4] = (mode & S_IRGRP) ? 'r' : '-';
    buf[5] = (mode & S_IWGRP) ? 'w' : '-';
    buf[6] = (mode & S_ISGID) ? ((mode & S_IXGRP) ? 's' : 'S') : ((mode & S_IXGRP) ? 'x' : '-');
    buf[7] = (mode & S_IROTH) ? 'r' : '-';
    buf[8] = (mode & S_IWOTH) ? 'w' : '-';
    buf[9] = (mode & S_ISVTX) ? ((mode & S_IXOTH) ? 't' : 'T') : ((mode & S_IXOTH) ? 'x' : '-');
    buf[10] = ' ';
    buf[11] = '\0';
}

namespace {

// The sticky bit is left out, so "a=rx" clears 06777 and keeps it, while an octal mode replaces
// all of 07777.
constexpr mode_t STANDARD_BITS = S_ISUID | S_ISGID | S_IRWXU | S_IRWXG | S_IRWXO;
constexpr mode_t ALL_PERMISSION_BITS = STANDARD_BITS | S_ISVTX;

// Which classes a copy step writes, and whether it sets and/or clears.
enum : unsigned char { COPY_USER = 1, COPY_GROUP = 2, COPY_OTHER = 4, COPY_SET = 8, COPY_CLEAR = 16 };

mode_t current_umask()
{
    // Reading the umask means setting it; keep signals out of the gap.
    sigset_t all, saved;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &saved);
    mode_t mask = umask(0);
    umask(mask);
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    return mask;
}

// Appends the steps of one operation: '+', '-', '=', 'X' (conditional add) or
// 'x' (conditional clear) with permission bits, or a copy ('u', 'g', 'o')
// where `arg` is the operator.
void add_step(std::vector<ModeStep>& steps, char op, mode_t who, mode_t arg, mode_t mask)
{
    switch (op) {
    case '=':
        // An assignment is a clear followed by an add: "u=r" pushes '-' with 04700, then '+' with
        // 0400.
        steps.push_back({'-', 0, who ? who : STANDARD_BITS});
        op = '+';
        [[fallthrough]];
    case '+':
    case '-':
    // Without a user list the inverted umask selects the bits, so "+w" under umask 022 adds only
    // 0200.
    case 'X': steps.push_back({op, 0, (who ? who : mask) & arg}); break;
    case 'x': // "-X": take the execute bits away under the same condition as "+X"
        steps.push_back({'X', COPY_CLEAR, (who ? who : mask) & arg});
        break;
    case 'u':
    case 'g':
    case 'o': {
        ModeStep step{op, 0, 0};
        if (who) {
            step.copy_flags =
                static_cast<unsigned char>(((who & S_IRUSR) ? COPY_USER : 0) | ((who & S_IRGRP) ? COPY_GROUP : 0) |
                                           ((who & S_IROTH) ? COPY_OTHER : 0));
            // The copy flags already pick the classes, so no bit needs masking here; without a
            // user list the mask filters the copied bits instead.
            step.bits = static_cast<mode_t>(~0u);
        } else {
            step.copy_flags = COPY_USER | COPY_GROUP | COPY_OTHER;
            step.bits = mask;
        }
        // `arg` is the operator character here, not permission bits.
        if (arg == '+')
            step.copy_flags |= COPY_SET;
        else if (arg == '-')
            step.copy_flags |= COPY_CLEAR;
        else
            step.copy_flags |= COPY_SET | COPY_CLEAR;
        steps.push_back(step);
        break;
    }
    }
}

std::optional<ModeChange> invalid()
{
    errno = EINVAL;
    return std::nullopt;
}

std::optional<ModeChange> compile_octal(std::string_view text)
{
    unsigned long value = 0;
    for (char c : text) {
        if (c < '0' || c > '7')
            return invalid();
        value = value * 8 + static_cast<unsigned long>(c - '0');
        // Testing after each digit also keeps a long string of digits from overflowing `value`.
        if (value > ALL_PERMISSION_BITS)
            return invalid();
    }
    ModeChange change;
    // The user list is not empty, so the mask argument of 0 is never consulted.
    add_step(change.steps, '=', ALL_PERMISSION_BITS, static_cast<mode_t>(value), 0);
    return change;
}

} // namespace

std::optional<ModeChange> setmode(std::string_view text)
{
    // A leading 8 or 9 comes here too and is rejected as a bad octal digit.
    if (!text.empty() && text[0] >= '0' && text[0] <= '9')
        return compile_octal(text);

    const mode_t mask = static_cast<mode_t>(~current_umask());
    ModeChange change;
    size_t i = 0;
    // Reading past the end gives NUL, which matches no letter or operator, so the loops below need
    // no length checks.
    auto at = [&](size_t k) { return k < text.size() ? text[k] : '\0'; };

    for (;;) {
        mode_t who = 0;
        for (;; i++) {
            char c = at(i);
            if (c == 'a')
                who |= STANDARD_BITS;
            else if (c == 'u')
                who |= S_ISUID | S_IRWXU;
            else if (c == 'g')
                who |= S_ISGID | S_IRWXG;
            else if (c == 'o')
                who |= S_IRWXO;
            else
                break;
        }
        // One or more operator clauses share this user list: "u+r-w".
        for (;;) {
            char op = at(i++);
            if (op != '+' && op != '-' && op != '=')
                return invalid();
            bool equal_done = false;
            // A 't' in an earlier clause may have added the sticky bit to the list; it must not
            // carry over to the next operator, where '=' would clear it.
            who &= ~S_ISVTX;
            mode_t perm = 0, x_bits = 0;
            for (;; i++) {
                char c = at(i);
                if (c == 'r') {
                    perm |= S_IRUSR | S_IRGRP | S_IROTH;
                } else if (c == 'w') {
                    perm |= S_IWUSR | S_IWGRP | S_IWOTH;
                } else if (c == 'x') {
                    perm |= S_IXUSR | S_IXGRP | S_IXOTH;
                } else if (c == 'X') {
                    x_bits = S_IXUSR | S_IXGRP | S_IXOTH;
                } else if (c == 's') {
                    if (!who || (who & ~S_IRWXO)) // set-id means nothing for "other" alone
                        perm |= S_ISUID | S_ISGID;
                } else if (c == 't') {
                    // Without a user list the bit goes through the umask
                    // (which never holds it) with the clause's other bits.
                    if (!who) {
                        perm |= S_ISVTX;
                    } else if (who & ~S_IRWXO) {
                        // add_step keeps only bits that are also in `who`, so the sticky bit has
                        // to be added to both.
                        who |= S_ISVTX;
                        perm |= S_ISVTX;
                    }
                } else if (c == 'u' || c == 'g' || c == 'o') {
                    // Pending bits are pushed before the copy so that the steps keep the order of
                    // the text, as in "g+wu".
                    if (perm) {
                        add_step(change.steps, op, who, perm, mask);
                        perm = 0;
                    }
                    // Without this mark, the end of "g=u" would push an empty assignment and wipe
                    // out the bits just copied.
                    if (op == '=')
                        equal_done = true;
                    if (op == '+' && x_bits) {
                        add_step(change.steps, 'X', who, x_bits, mask);
                        x_bits = 0;
                    }
                    add_step(change.steps, c, who, static_cast<mode_t>(op), mask);
                } else {
                    // The second condition lets a bare "u=" through, which clears the user's bits.
                    if (perm || (op == '=' && !equal_done)) {
                        equal_done = true;
                        add_step(change.steps, op, who, perm, mask);
                        perm = 0;
                    }
                    // This comes after the step above because an assignment would clear the
                    // execute bits added here.
                    if (x_bits)
                        add_step(change.steps, op == '-' ? 'x' : 'X', who, x_bits, mask);
                    break;
                }
            }
            // The end of the text finishes the change, a comma starts a new user list, and
            // anything else is read as the next operator. Empty text or a trailing comma fails
            // there, since NUL is no operator.
            char next = at(i);
            if (next == '\0')
                return change;
            if (next == ',') {
                i++;
                break;
            }
        }
    }
}

mode_t getmode(const ModeChange& change, mode_t mode)
{
    // The conditional execute step tests the mode as passed in, not as changed so far: "a-x,a+X"
    // turns 0755 into 0644 and then back into 0755. The file type must be present in `mode` for
    // the directory test.
    const mode_t original = mode;
    for (const ModeStep& step : change.steps) {
        switch (step.cmd) {
        case '+': mode |= step.bits; break;
        case '-': mode &= ~step.bits; break;
        case 'X':
            if (S_ISDIR(original) || (original & (S_IXUSR | S_IXGRP | S_IXOTH))) {
                if (step.copy_flags & COPY_CLEAR)
                    mode &= ~step.bits;
                else
                    mode |= step.bits;
            }
            break;
        default: {
            // The source class is read from the mode as changed so far and shifted down to the
            // lowest three bits. It is read before any clearing, so "u=u" keeps the user's bits.
            // For "g=u" on 0640, value is 6, the group bits are cleared to give 0600, and 060 is
            // set to give 0660.
            mode_t value = step.cmd == 'u'   ? (mode & S_IRWXU) >> 6
                           : step.cmd == 'g' ? (mode & S_IRWXG) >> 3
                                             : mode & S_IRWXO;
            if (step.copy_flags & COPY_CLEAR) {
                // '=' clears all three bits of a target class, '-' only those the source class
                // holds.
                mode_t clear = (step.copy_flags & COPY_SET) ? S_IRWXO : value;
                if (step.copy_flags & COPY_USER)
                    mode &= ~((clear << 6) & step.bits);
                if (step.copy_flags & COPY_GROUP)
                    mode &= ~((clear << 3) & step.bits);
                if (step.copy_flags & COPY_OTHER)
                    mode &= ~(clear & step.bits);
            }
            if (step.copy_flags & COPY_SET) {
                if (step.copy_flags & COPY_USER)
                    mode |= (value << 6) & step.bits;
                if (step.copy_flags & COPY_GROUP)
                    mode |= (value << 3) & step.bits;
                if (step.copy_flags & COPY_OTHER)
                    mode |= value & step.bits;
            }
        }
        }
    }
    return mode;
}

} // namespace host
