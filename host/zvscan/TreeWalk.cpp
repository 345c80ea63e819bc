/*
 * Turns the given paths into one sorted list of regular files, each with the path to open and the
 * name to show. WalkPaths passes each argument to CWalk::Given, which records a file at once or
 * has Directory descend through a stack of pending directories, with ReadNames listing each.
 * Results gather in m_files until Take sorts them and drops duplicates. Entries that fail are
 * reported and counted, and the walk continues.
 */
#include "host/zvscan/TreeWalk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "host/zvscan/Console.h"
#include "host/zvscan/FileFacts.h"
#include "host/zvscan/Text.h"

namespace zvscan {

namespace {

// The root is special so that "/" and "etc" give "/etc", not "//etc".
std::string Join(const std::string& dir, const std::string& name) { return dir == "/" ? "/" + name : dir + "/" + name; }

// Serves one walk: the console and the error counter are held by reference and must outlive it,
// and Take moves the list out.
class CWalk {
public:
    CWalk(CConsole& console, size_t& errors) : m_console(console), m_errors(errors) {}

    void Given(const std::string& argument, size_t root) {
        // Trimmed before lstat, since a trailing slash would make the system resolve a link
        // instead of reporting the link itself.
        const std::string given = TrimSlashes(argument);
        struct stat st {};
        if (::lstat(given.c_str(), &st) != 0) {
            Fail(given, std::string("cannot access: ") + std::strerror(errno));
            return;
        }
        std::string target = given;
        if (S_ISLNK(st.st_mode)) {
            // A link given on the command line is followed once, to the file or directory it names.
            target = RealPath(given);
            // stat overwrites st with the target's data, so the kind tests below judge what the
            // link leads to, while given stays the shown name.
            if (target.empty() || ::stat(target.c_str(), &st) != 0) {
                Fail(given, std::string("a symbolic link that leads nowhere: ") + std::strerror(errno));
                return;
            }
        }
        if (S_ISREG(st.st_mode)) {
            m_files.push_back(TreeFile{target, given, root, std::string()});
        } else if (S_ISDIR(st.st_mode)) {
            Directory(target, given, root);
        } else {
            Fail(given, KindOf(st.st_mode) + ", not scanned");
        }
    }

    std::vector<TreeFile> Take() {
        // Ordering equal paths by root makes unique keep the entry of the argument given first:
        // for "a" and "a/b", the file a/b stays with root 0.
        std::sort(m_files.begin(), m_files.end(), [](const TreeFile& a, const TreeFile& b) {
            return a.path != b.path ? a.path < b.path : a.root < b.root;
        });
        m_files.erase(std::unique(m_files.begin(), m_files.end(),
                                  [](const TreeFile& a, const TreeFile& b) { return a.path == b.path; }),
                      m_files.end());
        return std::move(m_files);
    }

private:
    struct Pending {
        std::string relative;  // inside the given directory; empty for the directory itself
    };

    // Callers pass raw names, as escaping is done here. The symbolic link warning in Directory
    // goes to the console directly and so does not raise the count.
    void Fail(const std::string& shown, const std::string& reason) {
        m_console.Error(Printable(shown) + ": " + reason);
        ++m_errors;
    }

    // The directory and everything under it, one directory open at a time.
    void Directory(const std::string& base, const std::string& shownBase, size_t root) {
        // An explicit stack keeps deep trees off the call stack. Its order does not affect the
        // result, which Take sorts.
        std::vector<Pending> pending{Pending{}};
        while (!pending.empty()) {
            // Moved out before pop_back, which destroys the element.
            const std::string relative = std::move(pending.back().relative);
            pending.pop_back();
            const std::string path = relative.empty() ? base : Join(base, relative);
            const std::string shown = relative.empty() ? shownBase : Join(shownBase, relative);
            std::vector<std::string> names;
            if (!ReadNames(path, shown, names)) continue;
            for (const std::string& name : names) {
                const std::string inside = relative.empty() ? name : relative + "/" + name;
                // The same inner path is joined to both bases: with base /data, shown as "d", the
                // inner path a/b is opened as /data/a/b and shown as d/a/b.
                const std::string entry = Join(base, inside);
                const std::string entryShown = Join(shownBase, inside);
                if (entry.size() > kMaxPathBytes) {
                    Fail(entryShown, "the path is longer than " + std::to_string(kMaxPathBytes) + " bytes, not scanned");
                    continue;
                }
                struct stat st {};
                // lstat reports a link as a link, so linked directories are never pushed and a
                // link back up the tree cannot cause a loop.
                if (::lstat(entry.c_str(), &st) != 0) {
                    Fail(entryShown, std::string("cannot access: ") + std::strerror(errno));
                } else if (S_ISDIR(st.st_mode)) {
                    pending.push_back(Pending{inside});
                } else if (S_ISREG(st.st_mode)) {
                    m_files.push_back(TreeFile{entry, entryShown, root, inside});
                } else if (S_ISLNK(st.st_mode)) {
                    // Not followed, so that the walk stays inside the tree; said, since whatever it points
                    // to is not scanned through it.
                    m_console.Error("warning: " + Printable(entryShown) + ": a symbolic link, not followed");
                } else {
                    Fail(entryShown, KindOf(st.st_mode) + ", not scanned");
                }
            }
        }
    }

    // The names in a directory, sorted; false, with an error line, when it cannot be read (names read
    // before a failure still count).
    bool ReadNames(const std::string& path, const std::string& shown, std::vector<std::string>& names) {
        // The entry may have changed since lstat: O_NOFOLLOW refuses a link put in its place,
        // O_DIRECTORY anything else that is not a directory, and O_NONBLOCK keeps the open from
        // waiting on a FIFO.
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
        if (dir == nullptr) {
            Fail(shown, std::string("cannot read the directory: ") + std::strerror(errno));
            // Closed after the message, because close may change errno. Once fdopendir succeeds
            // the stream owns the descriptor, and closedir releases both.
            if (fd >= 0) ::close(fd);
            return false;
        }
        for (;;) {
            // readdir returns null both at the end and on failure; only an errno cleared before
            // the call tells them apart.
            errno = 0;
            const dirent* entry = ::readdir(dir);
            if (entry == nullptr) {
                if (errno != 0) Fail(shown, std::string("cannot read the whole directory: ") + std::strerror(errno));
                break;
            }
            // Copied at once, since the next readdir may reuse the entry.
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(dir);
        // The system lists names in no fixed order; sorting makes the messages of a directory come
        // out in a stable one.
        std::sort(names.begin(), names.end());
        return true;
    }

    CConsole& m_console;
    size_t& m_errors;
    std::vector<TreeFile> m_files;
};

}  // namespace

std::string TrimSlashes(const std::string& path) {
    // At least one character is left, so "///" becomes "/", and an empty path stays empty.
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    return trimmed;
}

std::vector<TreeFile> WalkPaths(const std::vector<std::string>& paths, CConsole& console, size_t& errors) {
    CWalk walk(console, errors);
    // The index becomes the root of every file found under that path; errors is added to, not
    // reset.
    for (size_t i = 0; i < paths.size(); ++i) walk.Given(paths[i], i);
    return walk.Take();
}

}  // namespace zvscan
