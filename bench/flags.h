// The benchmarks' own --velmara_* flags, taken out of argv before Google
// Benchmark sees the rest.
#pragma once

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

// Lattice edges from "16,32,64"; exits with a message on anything else.
inline std::vector<int> parse_sizes(const char* text) {
    std::vector<int> sizes;
    const char* p = text;
    while (*p) {
        char* end = nullptr;
        const long v = std::strtol(p, &end, 10);
        if (end == p || v < 2 || v > 1290) {  // 1290^3 is the last cube below 2^31
            std::fprintf(stderr, "bad --velmara_sizes: %s\n", text);
            std::exit(2);
        }
        sizes.push_back(static_cast<int>(v));
        p = *end == ',' ? end + 1 : end;
    }
    return sizes;
}

}  // namespace velmara_bench
