// What the C++ test programs share: CHECK, which prints the line of a check that fails and
// counts it, and a main() body that runs one named case (CTest runs each as a test of its own)
// or, without an argument, all of them.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstring>

namespace velmora_test {

inline int failures = 0;

#define CHECK(condition)                                                              \
    do {                                                                              \
        if (!(condition)) {                                                           \
            std::printf("%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            ++velmora_test::failures;                                                 \
        }                                                                             \
    } while (false)

struct Case {
    const char *name;
    void (*run)();
};

// Exit status 0 when every check of the cases run holds, 1 when one fails, 2 for an unknown
// case name.
template <size_t N>
int run_cases(int argc, char **argv, const Case (&cases)[N]) {
    bool ran = false;
    for (const Case &c : cases) {
        if (argc < 2 || std::strcmp(argv[1], c.name) == 0) {
            c.run();
            ran = true;
        }
    }
    if (!ran) {
        std::printf("no case named %s\n", argv[1]);
        return 2;
    }
    if (failures > 0) {
        std::printf("%d checks failed\n", failures);
        return 1;
    }
    std::printf("all checks passed\n");
    return 0;
}

}  // namespace velmora_test
