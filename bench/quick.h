// The one option every benchmark accepts: --quick, anywhere on its command line, asks for a
// short run (a few seconds) that still prints the same figures and ends with its "ratio:"
// line. CI runs each benchmark this way as a smoke test; the targets are judged by full runs.
#pragma once

#include <cstring>

namespace kavar::bench {

// Takes --quick out of the arguments, so the positional ones keep their places.
inline bool TakeQuick(int& argc, char** argv) {
    bool quick = false;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            quick = true;
        } else {
            argv[kept++] = argv[i];
        }
    }
    argv[kept] = nullptr;
    argc = kept;
    return quick;
}

}  // namespace kavar::bench
