// Work spread over a few threads, so that calls that each wait on the
// kernel (the status of every entry of a wide directory) overlap instead of
// queueing one behind the other.
//
// parallel_for(count, min_parallel, f) calls f(i) for every i below count
// and returns when every call has returned. The calls run on the calling
// thread and on up to seven workers kept for the next call; fewer than
// min_parallel items, or a single processor, run on the caller alone. f must
// touch nothing but what item i owns (errno is per thread) and must not
// throw. Workers block every signal, so handlers run on the program's own
// thread; only that thread may call parallel_for, and not from inside f.
#pragma once

#include <cstddef>
#include <type_traits>

namespace host {

using RangeFunction = void (*)(void* context, size_t begin, size_t end);

void parallel_for_ranges(size_t count, size_t min_parallel, RangeFunction fn, void* context);

template <typename F>
void parallel_for(size_t count, size_t min_parallel, F&& f)
{
    using Fn = std::remove_reference_t<F>;
    RangeFunction each = [](void* context, size_t begin, size_t end) {
        Fn& fn = *static_cast<Fn*>(context);
        for (size_t i = begin; i < end; ++i)
            fn(i);
    };
    parallel_for_ranges(count, min_parallel, each, const_cast<void*>(static_cast<const void*>(&f)));
}

} // namespace host
