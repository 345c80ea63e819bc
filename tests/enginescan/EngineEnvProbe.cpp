// Child process of the engine stand-in tests: loads the engine and prints the knobs it read from the
// environment at its first use.
#include <dlfcn.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    void* handle = dlopen(argv[1], RTLD_NOW);
    if (handle == nullptr) return 3;
    auto control = reinterpret_cast<long (*)(const char*, long)>(dlsym(handle, "zvsdk_engine_control"));
    if (control == nullptr) return 4;
    // Reading a knob by setting it answers the value it had; set it back right away.
    const char* knobs[] = {"no_engine2", "scan_delay_ms", "fail_init"};
    for (const char* knob : knobs) {
        const long value = control(knob, 0);
        control(knob, value);
        std::printf("%s=%ld\n", knob, value);
    }
    return 0;
}
