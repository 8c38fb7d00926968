// Fuzz target: the input is a VIA microcode file.
#include "fuzz_select.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    coretune_fuzz::run_via(data, size);
    return 0;
}
