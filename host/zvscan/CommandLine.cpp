/*
 * Turns argv into a CommandLine in one pass from left to right, and holds the help text.
 * ParseCommandLine first splits each option into a name and a value, so the branches that store it
 * need not know which spelling was used. The helpers above it check and convert thread counts,
 * sizes and scanner options. The first fault ends the pass with false and a message in `error`,
 * and `out` then holds what was stored up to there. Nothing here looks at the disk, so a missing
 * directory or file is not noticed at this stage.
 */
#include "host/zvscan/CommandLine.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace zvscan {

namespace {

// The first character must be a digit because strtol by itself would also take leading blanks and
// a sign. `out` is written only on success, so a refused text leaves the earlier thread count in
// place.
bool ParseThreads(const std::string& text, int& out) {
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    // strtol sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would look like a fault.
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    // The whole text must be the number: "4x" stops at 'x' and is refused. The range is checked
    // while the value is still a long, so the cast below cannot cut it.
    if (errno != 0 || end == nullptr || *end != '\0' || value < 1 || value > kMaxThreads) return false;
    out = static_cast<int>(value);
    return true;
}

// A size in bytes with an optional K, M, G or T (powers of 1024); at least 1.
bool ParseSize(const std::string& text, int64_t& out) {
    // A leading '-' must not reach strtoull, which would accept "-1" and wrap it to a huge
    // positive number.
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    // Zero is refused here, which matters further on: ReadFileFacts takes a maximum of 0 to mean
    // no maximum at all.
    if (errno != 0 || end == nullptr || value == 0) return false;
    int shift = 0;
    if (*end != '\0') {
        switch (*end) {
            case 'K': case 'k': shift = 10; break;
            case 'M': case 'm': shift = 20; break;
            case 'G': case 'g': shift = 30; break;
            case 'T': case 't': shift = 40; break;
            default: return false;
        }
        // One suffix letter and nothing after it: "10K" passes, "10KB" does not.
        if (end[1] != '\0') return false;
    }
    // Compares before shifting, since the shift itself would lose the high bits unnoticed. For T
    // the bound is INT64_MAX >> 40 = 8388607, so "8388607T" is accepted and "8388608T", which
    // would be 2 to the power 63, is refused.
    if (value > (static_cast<unsigned long long>(INT64_MAX) >> shift)) return false;
    out = static_cast<int64_t>(value << shift);
    return true;
}

// A prefix works by switching the other scanner off, so `out` must come in with both flags true,
// as a new ScannerOption has them. "cloud:a=b=c" gives forEngine false, key "a" and value "b=c".
// On false `out` may be half changed; the caller drops it.
bool ParseOption(const std::string& text, ScannerOption& out) {
    std::string rest = text;
    if (rest.compare(0, 6, "cloud:") == 0) {
        out.forEngine = false;
        rest.erase(0, 6);
    } else if (rest.compare(0, 7, "engine:") == 0) {
        out.forCloud = false;
        rest.erase(0, 7);
    }
    // Splits at the first '=', so a value may hold more of them. The value may be empty ("KEY="),
    // the key may not.
    const size_t equals = rest.find('=');
    if (equals == std::string::npos || equals == 0) return false;
    out.key = rest.substr(0, equals);
    out.value = rest.substr(equals + 1);
    return true;
}

}  // namespace

// Options and paths may be mixed in any order. An option given twice keeps its last value, while
// --option and the paths add up.
bool ParseCommandLine(int argc, char** argv, CommandLine& out, std::string& error) {
    // Starts from the defaults, so nothing from an earlier parse of the same object is left.
    out = CommandLine();
    bool onlyPaths = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i] != nullptr ? argv[i] : "";
        // A lone "-" and an empty argument count as paths. After "--" everything does, which is
        // how a file whose name starts with '-' can be given.
        if (onlyPaths || arg.empty() || arg[0] != '-' || arg == "-") {
            out.paths.push_back(arg);
            continue;
        }
        if (arg == "--") {
            onlyPaths = true;
            continue;
        }
        // "--name value", "--name=value" and, for -j, "-jN".
        std::string name = arg;
        std::string value;
        bool hasValue = false;
        const size_t equals = arg.find('=');
        // Cuts at the first '=' of the argument, so "--option=cloud:a=b" gives the name "--option"
        // and the value "cloud:a=b". The short form has no '=' spelling: "-j=4" falls to the next
        // branch with the value "=4", which ParseThreads refuses.
        if (arg.compare(0, 2, "--") == 0 && equals != std::string::npos) {
            name = arg.substr(0, equals);
            value = arg.substr(equals + 1);
            hasValue = true;
        } else if (arg.compare(0, 2, "-j") == 0 && arg.size() > 2) {
            name = "-j";
            value = arg.substr(2);
            hasValue = true;
        }
        // An option that takes a value has to be listed here as well as in the chain below. If it
        // were missing here, its value would not be consumed and "--name=value" would be refused.
        const bool takesValue = name == "--sdk" || name == "--config" || name == "--facts" || name == "--scanner" ||
                                name == "--option" || name == "-j" || name == "--jobs" || name == "--max-file-size";
        if (takesValue && !hasValue) {
            if (i + 1 >= argc || argv[i + 1] == nullptr) {
                error = "option " + name + " needs a value";
                return false;
            }
            // Takes the next argument whatever it looks like and moves the loop past it: in "--sdk
            // --repair" the text "--repair" becomes the directory.
            value = argv[++i];
        } else if (!takesValue && hasValue) {
            error = "option " + name + " takes no value";
            return false;
        }

        // Help does not end the pass, so a faulty option after it is still reported.
        if (name == "-h" || name == "--help") {
            out.help = true;
        } else if (name == "--repair") {
            out.repair = true;
        } else if (name == "--sdk") {
            // Reached by "--sdk=" or an empty argument. An empty sdkRoot means that the option was
            // not given, so an empty value has to be refused here; --config and --facts follow the
            // same rule.
            if (value.empty()) {
                error = "--sdk needs a directory";
                return false;
            }
            out.sdkRoot = value;
        } else if (name == "--config") {
            if (value.empty()) {
                error = "--config needs a file";
                return false;
            }
            out.configPath = value;
        } else if (name == "--facts") {
            if (value.empty()) {
                error = "--facts needs a file";
                return false;
            }
            out.factsPath = value;
        } else if (name == "--scanner") {
            if (value == "cloud") {
                out.scanners = ScannerChoice::Cloud;
            } else if (value == "engine") {
                out.scanners = ScannerChoice::Engine;
            } else if (value == "both") {
                out.scanners = ScannerChoice::Both;
            } else {
                error = "--scanner takes cloud, engine or both, not '" + value + "'";
                return false;
            }
        } else if (name == "--option") {
            // A new object each time, because ParseOption only clears flags: a reused one would
            // carry the prefix of the option before it.
            ScannerOption option;
            if (!ParseOption(value, option)) {
                error = "--option takes [cloud:|engine:]KEY=VALUE, not '" + value + "'";
                return false;
            }
            out.options.push_back(option);
        } else if (name == "--max-file-size") {
            if (!ParseSize(value, out.maxFileSize)) {
                error = "--max-file-size takes a size in bytes, with K, M, G or T for powers of 1024, not '" + value +
                        "'";
                return false;
            }
        } else if (name == "-j" || name == "--jobs") {
            if (!ParseThreads(value, out.threads)) {
                error =
                    "-j takes a number of threads from 1 to " + std::to_string(kMaxThreads) + ", not '" + value + "'";
                return false;
            }
        } else {
            error = "unknown option " + name;
            return false;
        }
    }
    // Help needs no path, so "zvscan --help" alone succeeds; the caller has to look at `help`
    // before it relies on `paths`.
    if (!out.help && out.paths.empty()) {
        error = "no file or directory to scan";
        return false;
    }
    return true;
}

// The limits are written out as plain text, so a change to kMaxThreads, kDefaultMaxFileSize or
// kMaxFactsLine has to be repeated here by hand. Backslashes are doubled for the string literal:
// '\\xHH' in the source prints as '\xHH'.
std::string UsageText() {
    return "Usage: zvscan [OPTION]... PATH...\n"
           "Scans files and directory trees with the scanners of libzvscanengbase.so.\n"
           "\n"
           "  --sdk DIR             SDK root holding libzvscanengbase.so (sets ZOR_SDKROOTPATH;\n"
           "                        without it ZOR_SDKROOTPATH must be set)\n"
           "  --scanner NAME        cloud, engine or both (default both)\n"
           "  --config FILE         XML configuration; its <cloud> and <engine> elements are\n"
           "                        handed to the scanners (default: zvscan.xml beside the program)\n"
           "  --facts FILE          what a Linux file does not carry, for the scanners: one line\n"
           "                        per file, 'PATH<TAB>KEY=VALUE[<TAB>KEY=VALUE]...', PATH\n"
           "                        relative to FILE's directory, '#' starts a comment; keys:\n"
           "                        scan_type (the item's scan type, e.g. autoruns), autorun_id\n"
           "                        (a number; with scan_type=autoruns and an id configured in\n"
           "                        \"autorunid\" the file also goes to the cloud-rule query),\n"
           "                        file_signer, file_certsha1 (checked against the black-signature\n"
           "                        lists for PE files). Only this file is read, never one found in\n"
           "                        a scanned tree; a line longer than 16 KiB or not understood is\n"
           "                        skipped with a warning naming FILE:LINE (default: no facts)\n"
           "  --option [cloud:|engine:]KEY=VALUE\n"
           "                        a scanner option set before initialisation, repeatable;\n"
           "                        without a prefix it goes to every chosen scanner\n"
           "  -j, --jobs N          scanning threads, 1 to 15 (default: the number of cores, at most 15)\n"
           "  --max-file-size SIZE  files larger than SIZE bytes (K, M, G, T: powers of 1024) are not\n"
           "                        read; each gets its own line and counts as an error (default 1G)\n"
           "  --repair              copy the paths into a new temporary directory (under TMPDIR,\n"
           "                        which must not lie inside them) and repair or remove there what\n"
           "                        the engine scanner finds (archive and mail members too); one line\n"
           "                        per outcome; the given paths, and what their links point to, are\n"
           "                        not changed\n"
           "  -h, --help            show this text\n"
           "\n"
           "Directories are walked without following the symbolic links inside them (those are\n"
           "not scanned, and each gets a warning line); a path given that is a link is scanned as\n"
           "what it points to. Only regular files are scanned: a FIFO, socket or device, a\n"
           "directory that cannot be read, a file whose name is not UTF-8 text, a file that\n"
           "changes while it is read or scanned and a path longer than 4095 bytes each get an\n"
           "error line naming them.\n"
           "\n"
           "Prints 'PATH: NAME FOUND' for each detection ('PATH=>MEMBER: NAME FOUND' for a member of\n"
           "a tar or mail container) and a summary. Every result a scanner hands the item with a\n"
           "virus name is printed under that name (a cloud hash or rule verdict, a local-rule\n"
           "verdict, a black-signature correction, an engine detection); a bare cloud level of 70\n"
           "or more without a named result prints 'Cloud.LevelN'. Every name printed stays on one\n"
           "line: a backslash is written '\\\\', a control character or a byte that is not UTF-8\n"
           "text '\\xHH', a C1 control or a line or paragraph separator '\\uHHHH'.\n"
           "Exit status: 0 nothing found, 1 something found, 2 an error (bad arguments, a library\n"
           "or scanner that cannot be loaded or initialised, a file or directory that could not be\n"
           "read or scanned, a file over the maximum size, or a repair that failed), also when\n"
           "something was found.\n";
}

}  // namespace zvscan
