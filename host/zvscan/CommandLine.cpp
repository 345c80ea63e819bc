/*
 * Turns the program's arguments into a CommandLine and supplies the help text. ParseCommandLine
 * walks the arguments once, brings the spellings of an option to one name and value, and then acts
 * on the name; ParseThreads and ParseOption check the two values that have inner structure.
 * Parsing stops at the first fault with a message in error, so out may then be half filled and
 * should not be used. No path is opened or checked for existence here.
 */
#include "host/zvscan/CommandLine.h"

#include <cerrno>
#include <cstdlib>

namespace zvscan {

namespace {

bool ParseThreads(const std::string& text, int& out) {
    // strtol would accept leading blanks and a sign, so " 4" and "+4" are turned away here by
    // asking for a digit first.
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    // strtol sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    // Requires the whole text to be used and the number to be in range before it is narrowed to
    // int: "4x" stops at 'x', and "0" and "16" fall outside 1 to 15. On failure out keeps its old
    // value.
    if (errno != 0 || end == nullptr || *end != '\0' || value < 1 || value > kMaxThreads) return false;
    out = static_cast<int>(value);
    return true;
}

// Expects out to be newly made with both targets on; a prefix only switches the other one off.
// "cloud:a=b=c" gives forEngine false, key "a" and value "b=c".
bool ParseOption(const std::string& text, ScannerOption& out) {
    std::string rest = text;
    if (rest.compare(0, 6, "cloud:") == 0) {
        out.forEngine = false;
        rest.erase(0, 6);
    } else if (rest.compare(0, 7, "engine:") == 0) {
        out.forCloud = false;
        rest.erase(0, 7);
    }
    const size_t equals = rest.find('=');
    // The key may not be empty but the value may: "a=" is accepted, "=b" is not.
    if (equals == std::string::npos || equals == 0) return false;
    out.key = rest.substr(0, equals);
    out.value = rest.substr(equals + 1);
    return true;
}

}  // namespace

bool ParseCommandLine(int argc, char** argv, CommandLine& out, std::string& error) {
    // Resets everything, so nothing from an earlier parse survives.
    out = CommandLine();
    bool onlyPaths = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i] != nullptr ? argv[i] : "";
        // A lone "-" and an empty argument count as paths, as does whatever follows "--", even if
        // it starts with a dash.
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
        // The split is at the first '=', so "--option=cloud:K=V" becomes the name "--option" and
        // the value "cloud:K=V".
        const size_t equals = arg.find('=');
        if (arg.compare(0, 2, "--") == 0 && equals != std::string::npos) {
            name = arg.substr(0, equals);
            value = arg.substr(equals + 1);
            hasValue = true;
        } else if (arg.compare(0, 2, "-j") == 0 && arg.size() > 2) {
            // Only the short form takes a value joined on: "-j4" gives "4", while "-j=4" gives
            // "=4", which ParseThreads refuses.
            name = "-j";
            value = arg.substr(2);
            hasValue = true;
        }
        // An option with a value must be listed here as well as in the chain below. Left out here,
        // it would be refused when written with '=' and would reach its branch with an empty value
        // otherwise.
        const bool takesValue = name == "--sdk" || name == "--config" || name == "--facts" || name == "--scanner" ||
                                name == "--option" || name == "-j" || name == "--jobs";
        if (takesValue && !hasValue) {
            // Checked before the next argument is read, so an option at the end of the line gives
            // an error.
            if (i + 1 >= argc || argv[i + 1] == nullptr) {
                error = "option " + name + " needs a value";
                return false;
            }
            // Advances i so that the value is not parsed again as a path or option. It is taken
            // even if it starts with a dash: "--sdk --repair" makes "--repair" the directory.
            value = argv[++i];
        } else if (!takesValue && hasValue) {
            error = "option " + name + " takes no value";
            return false;
        }

        if (name == "-h" || name == "--help") {
            // Parsing goes on after this, so a faulty argument later in the line still makes the
            // call fail.
            out.help = true;
        } else if (name == "--repair") {
            out.repair = true;
        } else if (name == "--sdk") {
            // Catches "--sdk=" and an empty argument, because an empty sdkRoot already means that
            // the option was not given.
            if (value.empty()) {
                error = "--sdk needs a directory";
                return false;
            }
            // When the option is repeated the last value wins; --config, --facts, --scanner and -j
            // behave the same way.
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
            ScannerOption option;
            if (!ParseOption(value, option)) {
                error = "--option takes [cloud:|engine:]KEY=VALUE, not '" + value + "'";
                return false;
            }
            // Options add up in command-line order, and repeated keys are all kept.
            out.options.push_back(option);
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
    // Help needs no path, so this check is skipped for it.
    if (!out.help && out.paths.empty()) {
        error = "no file or directory to scan";
        return false;
    }
    return true;
}

// The thread limit is written out as 15 here, while the parser uses kMaxThreads; change both
// together.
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
           "                        lists for PE files) (default: facts.txt in each directory\n"
           "                        given, where there is one)\n"
           "  --option [cloud:|engine:]KEY=VALUE\n"
           "                        a scanner option set before initialisation, repeatable;\n"
           "                        without a prefix it goes to every chosen scanner\n"
           "  -j, --jobs N          scanning threads, 1 to 15 (default: the number of cores, at most 15)\n"
           "  --repair              copy the paths into a new temporary directory and repair or\n"
           "                        remove there what the engine scanner finds (archive members\n"
           "                        too); one line per outcome; the given paths are not changed\n"
           "  -h, --help            show this text\n"
           "\n"
           "Prints 'PATH: NAME FOUND' for each detection and a summary. Every result a scanner\n"
           "hands the item with a virus name is printed under that name (a cloud hash or rule\n"
           "verdict, a local-rule verdict, a black-signature correction, an engine detection);\n"
           "a bare cloud level of 70 or more without a named result prints 'Cloud.LevelN'.\n"
           "Exit status: 0 nothing found, 1 something found, 2 an error (bad arguments, a library\n"
           "or scanner that cannot be loaded or initialised, a file that could not be read or\n"
           "scanned, or a repair that failed), also when something was found.\n";
}

}  // namespace zvscan
