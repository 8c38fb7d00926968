// The block unit that listings count in, from the BLOCKSIZE environment
// variable.
#pragma once

namespace host {

// Reads BLOCKSIZE: a number of bytes with an optional k, m or g suffix
// ("1k", "512", "2m"), or a bare suffix meaning one unit ("K"). Unset, empty
// or unreadable values give 512; values are bounded to 512 bytes .. 1 GiB
// and rounded down to a multiple of the unit they were given in. Sets
// *blocksize to the bytes, *headerlen to the length of the returned column
// header ("512-blocks", "1K-blocks", "1M-blocks", ...), which stays valid
// until the next call. Never fails.
const char* getbsize(int* headerlen, long* blocksize);

} // namespace host
