// A tiny library that notes its unloading in a journal file, so tests can
// see in which order libraries were closed.
#include <cstdio>
#include <cstdlib>

__attribute__((destructor)) static void NoteUnload() {
    if (const char* journal = std::getenv("ZVTEST_ORDER_JOURNAL")) {
        if (FILE* f = std::fopen(journal, "a")) {
            std::fputs(ZVTEST_LIB_NAME " ", f);
            std::fclose(f);
        }
    }
}
