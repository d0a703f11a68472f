#pragma once

#include <cstdint>

namespace nocturo::bench {

// Bytes currently allocated through malloc and its relatives, by the whole program.
std::int64_t heapBytesInUse();

}  // namespace nocturo::bench
