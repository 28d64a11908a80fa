// The dump's pieces and the worker threads that make them. Pieces are taken in the order they
// were closed, by whichever thread is free, and printed strictly in that order: the thread that
// finishes a piece whose turn has come prints it and every made piece after it, outside the
// lock, while the others go on making. A piece's cells are read only by the thread that took
// it, after the close that handed them over under the lock; its output is read by the printing
// thread only after its maker marked it made under the lock.
#include "app/cli_dump_pieces.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "kalvex/file_access.h"

namespace kalvex::cli {

namespace {

constexpr size_t CacheLine = 64;
constexpr size_t LargePage = size_t{1} << 21;
// Each block twice the one before, from room for a few pieces up to two large pages: a small
// sheet touches little memory, a large one takes few page faults.
constexpr size_t FirstBlockRooms = 4, LargestBlock = 2 * LargePage;
// A piece closes at the first new row after DumpPieceCells cells: its room holds a few cells
// more, and its texts room for 8 bytes a cell; what goes beyond goes into the piece's vectors.
constexpr size_t TextBytes = 8;

}  // namespace

CellContentState DumpPiece::contentOf(const DumpCell& cell) const {
    CellContentState content;
    content.type = cell.type;
    content.dateType = cell.dateType;
    content.errorCode = cell.errorCode;
    content.formula = (cell.marks & DumpCell::FormulaMark) != 0;
    content.boolean = (cell.marks & DumpCell::BooleanMark) != 0;
    content.emptyText = (cell.marks & DumpCell::EmptyTextMark) != 0;
    content.number = (cell.marks & DumpCell::TextMark) == 0 ? cell.number : 0;
    return content;
}

std::string_view DumpPiece::textOf(const DumpCell& cell) const {
    if ((cell.marks & DumpCell::TextMark) == 0) return {};
    if ((cell.marks & DumpCell::StreamTextMark) != 0) return std::string_view(stream + cell.text.textAt, cell.text.textSize);
    // A text lies wholly in the room at `texts` or wholly in moreTexts.
    if (cell.text.textAt < textsSize) return std::string_view(texts + cell.text.textAt, cell.text.textSize);
    return std::string_view(moreTexts).substr(cell.text.textAt - textsSize, cell.text.textSize);
}

void DumpArena::Free::operator()(char* block) const { ::operator delete[](block, std::align_val_t(LargePage)); }

char* DumpArena::take(size_t room) {
    if (static_cast<size_t>(end_ - at_) < room) {
        const size_t next = blocks_.empty() ? FirstBlockRooms * room : std::min(2 * lastSize_, LargestBlock);
        const size_t size = std::max(room, next);
        lastSize_ = size;
        char* block = static_cast<char*>(::operator new[](size, std::align_val_t(LargePage)));
        blocks_.emplace_back(block);
        AdviseLargePages(reinterpret_cast<uint8_t*>(block), size);
        at_ = block;
        end_ = block + size;
    }
    char* taken = at_;
    at_ += room;
    return taken;
}

void DumpArena::giveBack(char* end) {
    // The next room starts on a cache line of its own, so that no line holds the end of a
    // handed-over piece and the start of the one being filled.
    const auto used = static_cast<size_t>(end - blocks_.back().get());
    const size_t aligned = (used + CacheLine - 1) / CacheLine * CacheLine;
    at_ = blocks_.back().get() + std::min(aligned, lastSize_);
}

DumpPieces::DumpPieces(int workers, Maker make, std::ostream& out) : make_(std::move(make)), out_(out) {
    for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
}

DumpPieces::~DumpPieces() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
        taken_ = closed_;  // nothing more is taken
    }
    closedOne_.notify_all();
    for (std::thread& thread : threads_) thread.join();
}

int DumpPieces::WorkersFor(uint64_t cells) {
    if (cells < DumpCellsForWorkers) return 0;
    if (DumpWorkers >= 0) return std::min(DumpWorkers, MostDumpWorkers);
    if (const char* set = std::getenv("KALVEX_DUMP_WORKERS"); set != nullptr && *set != '\0') {
        int workers = 0;
        const char* end = set + std::strlen(set);
        const auto [at, problem] = std::from_chars(set, end, workers);
        if (problem == std::errc() && at == end && workers >= 0) return std::min(workers, MostDumpWorkers);
    }
    const unsigned processors = std::thread::hardware_concurrency();
    return processors <= 1 ? 0 : static_cast<int>(std::min<unsigned>(processors - 1, DefaultDumpWorkers));
}

DumpPiece& DumpPieces::open(int32_t firstRow) {
    const size_t pieceCells = std::max<size_t>(DumpPieceCells, 1);
    const size_t cells = pieceCells + pieceCells / 64 + 4, texts = pieceCells * TextBytes;
    char* cellRoom = cellRoom_.take(cells * sizeof(DumpCell));
    char* textRoom = textRoom_.take(texts);
    const std::lock_guard<std::mutex> lock(mutex_);
    std::unique_ptr<DumpPiece> piece;
    if (!spare_.empty()) {
        piece = std::move(spare_.back());
        spare_.pop_back();
        piece->moreCells.clear();
        piece->moreTexts.clear();
        piece->output.clear();
        piece->made = false;
    } else {
        piece = std::make_unique<DumpPiece>();
    }
    piece->cells = reinterpret_cast<DumpCell*>(cellRoom);
    piece->count = 0;
    piece->room = cells;
    piece->texts = textRoom;
    piece->textsSize = 0;
    piece->textsRoom = texts;
    piece->firstRow = firstRow;
    piece->order = pieces_.size();
    piece->stream = reinterpret_cast<const char*>(WorkbookStream.bytes.data());
    piece->streamLength = static_cast<size_t>(std::max<int64_t>(WorkbookStream.length, 0));
    open_ = piece.get();
    pieces_.push_back(std::move(piece));
    return *open_;
}

void DumpPieces::close(int32_t lastRow) {
    DumpPiece& piece = *open_;
    cellRoom_.giveBack(reinterpret_cast<char*>(piece.cells + piece.count));
    textRoom_.giveBack(piece.texts + piece.textsSize);
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        piece.lastRow = lastRow;
        ++closed_;
    }
    closedOne_.notify_one();
}

DumpPiece& DumpPieces::next(int32_t row) {
    close(row - 1);
    return open(row);
}

void DumpPieces::makeAndPrint(DumpPiece& piece) {
    // A piece that cannot be made (out of memory on a worker) counts as made without output, so
    // that the pieces behind it are printed and finish() ends; finish() throws what it threw.
    std::exception_ptr failure;
    try {
        make_(piece, piece.output);
    } catch (...) {
        failure = std::current_exception();
        piece.output.clear();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (failure && !failure_) failure_ = failure;
    piece.made = true;
    if (printing_) return;  // the printing thread prints it in its turn
    printing_ = true;
    while (printed_ < pieces_.size() && pieces_[printed_]->made) {
        DumpPiece* next = pieces_[printed_].get();
        lock.unlock();
        out_.write(next->output.data(), static_cast<std::streamsize>(next->output.size()));
        lock.lock();
        spare_.push_back(std::move(pieces_[printed_]));
        ++printed_;
    }
    printing_ = false;
    lock.unlock();
    printedOne_.notify_all();
}

void DumpPieces::work() {
    for (;;) {
        DumpPiece* piece = nullptr;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            closedOne_.wait(lock, [this] { return taken_ < closed_ || ended_; });
            if (taken_ >= closed_) return;
            piece = pieces_[taken_++].get();
        }
        makeAndPrint(*piece);
    }
}

void DumpPieces::finish() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
    }
    closedOne_.notify_all();
    for (;;) {
        DumpPiece* piece = nullptr;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (taken_ >= closed_) break;
            piece = pieces_[taken_++].get();
        }
        makeAndPrint(*piece);
    }
    std::unique_lock<std::mutex> lock(mutex_);
    printedOne_.wait(lock, [this] { return printed_ == closed_ && !printing_; });
    if (failure_) std::rethrow_exception(failure_);
}

}  // namespace kalvex::cli
