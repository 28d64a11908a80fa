// Stream keeper: xlsSave's layout when KeepStreams kept the source's directory. The file holds
// the new Workbook stream and every kept storage and stream of the source byte for byte, with
// their names, class ids, state bits and times, as a version-3 compound document: streams
// below 4096 bytes in a mini stream with its mini FAT, each storage's entries as a red-black
// tree, and a FAT and DIFAT for any size.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kalvex {

// One node of a storage's sibling tree over the storage's entries in name order; left and
// right are positions in that order, -1 for none.
struct SiblingNode {
    int32_t left = -1;
    int32_t right = -1;
    bool red = false;
};

// The tree over positions 0..count-1, balanced by halving: every level but the deepest is
// full, and the nodes of a deepest level that is not full are red, the others black. So every
// path from the root to a missing child passes as many black nodes, and no red node has a red
// child. root is the position at the top (-1 when count is 0).
std::vector<SiblingNode> BuildSiblingTree(int32_t count, int32_t& root);

// Writes the open workbook's first workbookBytes bytes of WorkbookStream and every entry of
// KeptDirectory to fileName through the same safe replacement as every save; headerStart is
// the template's fixed header part (80 bytes). The size of the file written, or -1 with
// LastError set.
int32_t SaveWholeDocument(const std::string& fileName, int64_t workbookBytes, const uint8_t* headerStart);

}  // namespace kalvex
