// The sizes of velmara_run.h's structs the library accepts: each struct's
// own, and the sizes of its earlier versions, each of which ends where the
// first field added after it begins (fields are only ever added at the end).
// A field a host's struct does not reach is absent: the feature is off.
#pragma once

#include <cstddef>
#include <cstring>
#include <initializer_list>

namespace velmara {

// True for a null struct, one of this version's size, or one of `earlier`.
template <class S>
bool known_size(const S* s, std::initializer_list<std::size_t> earlier = {}) {
    if (!s || s->size == sizeof(S)) return true;
    for (std::size_t e : earlier)
        if (s->size == e) return true;
    return false;
}

// A struct of this version's size or an earlier one is read into `out`,
// this version's size, with the fields it lacks zero (absent); `read` then
// points at `out`. Null stays null. False for a size not known.
template <class S>
bool widen(const S* s, std::initializer_list<std::size_t> earlier, S& out, const S*& read) {
    read = nullptr;
    if (!s) return true;
    if (!known_size(s, earlier)) return false;
    out = S{};
    std::memcpy(static_cast<void*>(&out), s, s->size);
    out.size = sizeof(S);
    read = &out;
    return true;
}

}  // namespace velmara

// Whether the host's struct *s reaches past `field`.
#define VELMARA_HAS_FIELD(s, type, field) \
    ((s)->size >= offsetof(type, field) + sizeof(type::field))
