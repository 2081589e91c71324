// The benchmarks' own --velmara_* flags, taken out of argv before Google
// Benchmark sees the rest.
#pragma once

#include <velmara/velmara_run.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace velmara_bench {

// The value of --name=VALUE, removed from argv; null when it is absent.
inline const char* take_flag(int& argc, char** argv, const char* name) {
    const std::size_t len = std::strlen(name);
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], name, len) == 0 && argv[i][len] == '=') {
            const char* value = argv[i] + len + 1;
            for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
            --argc;
            return value;
        }
    }
    return nullptr;
}

// Integers from "16,32,64", each in lo..hi; exits naming `flag` on anything
// else.
inline std::vector<int> parse_list(const char* text, long lo, long hi, const char* flag) {
    std::vector<int> values;
    const char* p = text;
    while (*p) {
        char* end = nullptr;
        const long v = std::strtol(p, &end, 10);
        if (end == p || v < lo || v > hi) {
            std::fprintf(stderr, "bad %s: %s\n", flag, text);
            std::exit(2);
        }
        values.push_back(static_cast<int>(v));
        p = *end == ',' ? end + 1 : end;
    }
    return values;
}

// Lattice edges from "16,32,64" (1290^3 is the last cube below 2^31).
inline std::vector<int> parse_sizes(const char* text) {
    return parse_list(text, 2, 1290, "--velmara_sizes");
}

// Thread counts from "1,4,15".
inline std::vector<int> parse_threads(const char* text) {
    return parse_list(text, 1, VELMARA_RUN_MAX_THREADS, "--threads");
}

// The median of a sample (the mean of the middle two of an even one).
inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : 0.5 * (v[m - 1] + v[m]);
}

}  // namespace velmara_bench
