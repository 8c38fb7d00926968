// Large blocks of memory that the kernel may back with huge pages.
//
// A block is whole 2 MiB pages on a 2 MiB boundary, marked for transparent
// huge pages: filling it takes one page fault per 2 MiB instead of one per
// 4 KiB, and reading it back misses the TLB far less. Where the system has
// no huge pages the block is ordinary memory. The memory is zero-filled.
#pragma once

#include <cstddef>

namespace host {

inline constexpr size_t HUGE_PAGE_SIZE = 2 << 20;

// The size a block of `size` bytes takes: whole huge pages.
inline size_t huge_block_size(size_t size) { return (size + HUGE_PAGE_SIZE - 1) / HUGE_PAGE_SIZE * HUGE_PAGE_SIZE; }

// A block of huge_block_size(size) bytes, or nullptr (errno set).
void* map_huge_block(size_t size);
// Returns a block of map_huge_block(size).
void unmap_huge_block(void* block, size_t size);

} // namespace host
