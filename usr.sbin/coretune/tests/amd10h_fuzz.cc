// Fuzz target: the input is an AMD microcode container.
#include "fuzz_select.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    coretune_fuzz::run_amd10h(data, size);
    return 0;
}
