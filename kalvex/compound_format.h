// Facts of the compound-document format that the writers share: the special sector numbers of
// the FAT and the header, and where the header keeps its fields (offsets from the file's start).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kalvex::CompoundFormat {

// Special sector numbers.
constexpr int32_t FreeSect = -1;
constexpr int32_t EndOfChain = -2;
constexpr int32_t FatSect = -3;
constexpr int32_t DifatSect = -4;

// The header lists the first 109 FAT sectors itself; a DIFAT sector lists 127 more and, in its
// last slot, the next DIFAT sector.
constexpr int32_t HeaderFatSlots = 109;

// Header fields.
constexpr size_t MinorVersionField = 24;
constexpr size_t MajorVersionField = 26;
constexpr size_t ByteOrderField = 28;
constexpr size_t SectorShiftField = 30;
constexpr size_t MiniSectorShiftField = 32;
constexpr size_t DirectorySectorCountField = 40;
constexpr size_t FatSectorCountField = 44;
constexpr size_t FirstDirectorySectorField = 48;
constexpr size_t TransactionField = 52;
constexpr size_t MiniStreamCutoffField = 56;
constexpr size_t FirstMiniFatSectorField = 60;
constexpr size_t MiniFatSectorCountField = 64;
constexpr size_t FirstDifatSectorField = 68;
constexpr size_t DifatSectorCountField = 72;
constexpr size_t HeaderFatListField = 76;  // 109 four-byte slots up to the header's end

}  // namespace kalvex::CompoundFormat
