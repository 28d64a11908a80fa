// The dump's rows in pieces: the reading thread walks the sheet and fills a piece with compact
// descriptions of the cells of consecutive rows (row, column, what the text is made of), worker
// threads turn each closed piece into its text while the walk goes on, and the pieces' texts
// are printed in the order the pieces were filled. A piece holds copies of its cells' values
// and texts, and the places of texts that lie in the Workbook stream, whose bytes nothing
// changes while the dump runs: a worker reads no other state of the library. The cells and texts lie in
// memory the reading thread takes fresh from large blocks and never writes again once a piece
// is handed over (under one lock): writing over lines another processor has read costs a
// transfer of each line back, which made the walk two to three times slower.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kalvex/workbook.h"

namespace kalvex::cli {

// Worker threads a dump starts: -1 for one per processor beyond the first, at most
// DefaultDumpWorkers (the environment variable KALVEX_DUMP_WORKERS sets another number); 0
// makes and prints the whole dump on the reading thread. The output is the same whatever the
// number.
inline int DumpWorkers = -1;
constexpr int DefaultDumpWorkers = 4;
constexpr int MostDumpWorkers = 16;
// Cells after which a piece is closed at the next new row, and the cells of the used range
// from which workers are started (fewer are made on the reading thread at once).
inline size_t DumpPieceCells = 8192;
inline size_t DumpCellsForWorkers = 32768;

// One cell as the reader gave it, with what its text in the dump is made of: the type, the
// marks and the date type of its CellContent, and either its number or its library text at
// [textAt, textAt + textSize) of the piece's texts, or of the Workbook stream with
// StreamTextMark (an 8-bit shared string read where it lies) (a cell that shows a text: a Text
// or Other cell, every cell with the library's texts).
struct DumpCell {
    uint16_t row = 0;
    uint8_t col = 0;
    CellType type = CellType::NoRecord;
    DateType dateType = DateType::None;
    uint8_t errorCode = 0;
    uint8_t marks = 0;
    union {
        double number;
        struct {
            uint32_t textAt, textSize;
        } text;
    };
    static constexpr uint8_t FormulaMark = 1, BooleanMark = 2, EmptyTextMark = 4, TextMark = 8, StreamTextMark = 16;
};
static_assert(sizeof(DumpCell) == 16);

// The cells of rows firstRow..lastRow of the dump, and their text once made. Aligned to a
// cache line, so that the reading thread filling one piece and a worker reading another never
// write the same line.
struct alignas(64) DumpPiece {
    int32_t firstRow = 0, lastRow = 0;
    size_t order = 0;   // of the pieces of the dump
    bool made = false;  // its output is complete (under DumpPieces' lock)
    // The cells: `count` at `cells` (room for `room`), then any beyond that room in
    // `moreCells`; the texts: `textsSize` bytes at `texts` (room for `textsRoom`), then
    // `moreTexts`, a text's place counted over both.
    DumpCell* cells = nullptr;
    size_t count = 0, room = 0;
    char* texts = nullptr;
    size_t textsSize = 0, textsRoom = 0;
    std::vector<DumpCell> moreCells;
    std::string moreTexts;
    std::string output;
    // The Workbook stream's bytes, which nothing changes while a dump runs: texts lying there
    // are kept as their place in it, not copied.
    const char* stream = nullptr;
    size_t streamLength = 0;

    size_t size() const { return count + moreCells.size(); }
    const DumpCell& operator[](size_t i) const { return i < count ? cells[i] : moreCells[i - count]; }
    const DumpCell& back() const { return (*this)[size() - 1]; }
    // A cell of the dump's range (rows 0..65535, columns 0..255): its number, or its text when
    // `withText`.
    [[gnu::always_inline]] void add(int32_t row, int32_t col, bool withText, std::string_view text, const CellContentState& content) {
        // Made in a register and stored once.
        DumpCell cell;
        cell.row = static_cast<uint16_t>(row);
        cell.col = static_cast<uint8_t>(col);
        cell.type = content.type;
        cell.dateType = content.dateType;
        cell.errorCode = content.errorCode;
        cell.marks = static_cast<uint8_t>((content.formula ? DumpCell::FormulaMark : 0) | (content.boolean ? DumpCell::BooleanMark : 0) |
                                          (content.emptyText ? DumpCell::EmptyTextMark : 0));
        if (withText) {
            cell.marks |= DumpCell::TextMark;
            const auto at = reinterpret_cast<uintptr_t>(text.data()), from = reinterpret_cast<uintptr_t>(stream);
            if (at >= from && at - from <= streamLength && text.size() <= streamLength - (at - from)) {
                cell.marks |= DumpCell::StreamTextMark;
                cell.text = {static_cast<uint32_t>(at - from), static_cast<uint32_t>(text.size())};
            } else {
                cell.text = {static_cast<uint32_t>(textsSize + moreTexts.size()), static_cast<uint32_t>(text.size())};
                addText(text);
            }
        } else {
            cell.number = content.number;
        }
        if (count < room) [[likely]] std::memcpy(static_cast<void*>(cells + count++), &cell, sizeof cell);
        else moreCells.push_back(cell);
    }
    // The CellContent the cell's text is made from (no XF or format index: the text does not
    // depend on them) and its library text.
    CellContentState contentOf(const DumpCell& cell) const;
    // A text after the piece's texts: in the room at `texts` while it fits and nothing went
    // to moreTexts, else into moreTexts, so that a text lies wholly in one of them.
    void addText(std::string_view text) {
        if (moreTexts.empty() && text.size() <= textsRoom - textsSize) {
            if (!text.empty()) std::memcpy(texts + textsSize, text.data(), text.size());
            textsSize += text.size();
        } else {
            moreTexts.append(text);
        }
    }
    std::string_view textOf(const DumpCell& cell) const;
};

// Memory handed out from the front of large blocks, each used once: a piece takes room for its
// cells and texts when opened and gives back what it left unused when closed.
class DumpArena {
public:
    // `room` bytes at a cache line's start, from the current block or a new one.
    char* take(size_t room);
    // The bytes after `end` of the last room taken are free again.
    void giveBack(char* end);

private:
    struct Free {
        void operator()(char* block) const;
    };
    std::vector<std::unique_ptr<char[], Free>> blocks_;
    char* at_ = nullptr;
    char* end_ = nullptr;
    size_t lastSize_ = 0;  // of the last block
};

class DumpPieces {
public:
    // `make` writes a piece's text into `output` (empty when called); it runs on any thread,
    // several pieces at once, and reads nothing but the piece and what was complete before the
    // workers started.
    using Maker = std::function<void(const DumpPiece&, std::string& output)>;
    DumpPieces(int workers, Maker make, std::ostream& out);
    ~DumpPieces();  // stops the workers; pieces not printed are dropped
    DumpPieces(const DumpPieces&) = delete;
    DumpPieces& operator=(const DumpPieces&) = delete;

    // A new piece after the last, starting at `firstRow`, with fresh room for its cells and
    // texts. The reading thread fills it until close().
    DumpPiece& open(int32_t firstRow);
    // The open piece ends at `lastRow` and goes to the workers.
    void close(int32_t lastRow);
    // The open piece closed at the row before `row`, and the next opened at `row`.
    DumpPiece& next(int32_t row);
    // Makes the closed pieces no worker has taken on this thread, and waits until every closed
    // piece is printed (a piece still open stays this thread's).
    // Throws what a piece that could not be made threw (out of memory on a worker), once every
    // other piece is printed.
    void finish();

    // The number of workers for a used range of `cells` cells: none below DumpCellsForWorkers,
    // else DumpWorkers or KALVEX_DUMP_WORKERS, else one per processor beyond the first, up to
    // DefaultDumpWorkers.
    static int WorkersFor(uint64_t cells);

private:
    void work();
    // Makes the piece, then prints every made piece whose turn has come, unless another thread
    // is printing them already.
    void makeAndPrint(DumpPiece& piece);

    Maker make_;
    std::ostream& out_;
    std::mutex mutex_;
    std::condition_variable closedOne_;  // a piece was closed, or no more will be
    std::condition_variable printedOne_;  // a piece was printed
    std::vector<std::unique_ptr<DumpPiece>> pieces_;  // in order; grows under mutex_
    size_t closed_ = 0, taken_ = 0, printed_ = 0;
    bool ended_ = false;     // no more pieces will be closed
    bool printing_ = false;  // a thread is printing pieces (outside the lock)
    std::exception_ptr failure_;  // what the first piece that could not be made threw (out of memory)
    std::vector<std::unique_ptr<DumpPiece>> spare_;  // printed pieces, for new ones
    DumpArena cellRoom_, textRoom_;  // the reading thread's only
    DumpPiece* open_ = nullptr;      // the piece being filled
    std::vector<std::thread> threads_;
};

}  // namespace kalvex::cli
