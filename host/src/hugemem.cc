#include "host/hugemem.h"

#include <cstdint>
#include <sys/mman.h>

namespace host {

void* map_huge_block(size_t size)
{
    size = huge_block_size(size);
    // One huge page more than asked, so that an aligned window fits; the
    // ends outside it are returned.
    void* map = mmap(nullptr, size + HUGE_PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED)
        return nullptr;
    char* start = static_cast<char*>(map);
    char* aligned =
        reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(start) + HUGE_PAGE_SIZE - 1) & ~(HUGE_PAGE_SIZE - 1));
    char* end = start + size + HUGE_PAGE_SIZE;
    if (aligned > start)
        munmap(start, static_cast<size_t>(aligned - start));
    if (aligned + size < end)
        munmap(aligned + size, static_cast<size_t>(end - (aligned + size)));
    madvise(aligned, size, MADV_HUGEPAGE);
    return aligned;
}

void unmap_huge_block(void* block, size_t size)
{
    if (block != nullptr)
        munmap(block, huge_block_size(size));
}

} // namespace host
