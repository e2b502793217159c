/*
 * Indexes a log file by the byte offset where each line starts, in one buffered pass. It rereads a
 * line's bytes with pread only when they are asked for, and follows the file while it grows or is
 * replaced. Open resets the state, records the device and inode, and calls Scan. Refresh compares
 * a fresh stat with those and with the indexed size, then scans on, reopens, or closes. Scan keeps
 * starts_, end_ and endsWithBreak_ consistent across calls, so a line split across chunks or
 * across refreshes is counted once. TLogFilter groups lines into entries via ForEachLine and tests
 * each entry against a code-page search and the failure marks that MarksFor builds per code page.
 */
#include "panel/LogFile.h"

#include <fcntl.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/codepage/codepage.h"
#include "shared/uSmsUtils.h"

namespace kavar::panel {

// The failure marks of the service's log, in the code page's bytes, ASCII lowered.
struct ErrorMarks {
    // Lowered marks that IsErrorLine looks for as substrings of each lowered line, continuation
    // lines included.
    std::vector<std::string> anywhere;
    // These are stored only converted, not lowered, and are compared byte for byte with the text
    // after an entry's first " : ".
    std::vector<std::string> whole;  // an entry whose text is exactly one of these
};

namespace {

// Small enough that a chunk is still in the cache when it is scanned after the read.
constexpr std::size_t kChunk = 1024 * 1024;

// The message is the action, a space, the path, ": " and strerror's text for the saved errno.
std::string OsError(const char* what, const std::string& path, int error) {
    return std::string(what) + " " + path + ": " + std::strerror(error);
}

// Loops because pread may return fewer bytes than asked. EINTR is retried, and a zero return stops
// the loop, so got < length means end of file. False only for another error, with errno left for
// the caller's message.
bool ReadAt(int fd, char* buffer, std::size_t length, std::uint64_t offset, std::size_t& got) {
    got = 0;
    while (got < length) {
        ssize_t n = ::pread(fd, buffer + got, length - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// Only A to Z move, by 32, so bytes of non-ASCII code-page letters pass through unchanged and
// multibyte text is never altered.
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Reuses out's storage: callers pass one scratch string for every line, so lowering does not
// allocate per line.
void LowerInto(std::string_view in, std::string& out) {
    out.resize(in.size());
    std::transform(in.begin(), in.end(), out.begin(), LowerAscii);
}

// Appends base + i + 1 for every line feed at data[i]. Log lines are short, so a call per
// line (memchr) costs more than the scan: 16 bytes are compared at a time instead.
void AddLineStarts(const char* data, std::size_t size, std::uint64_t base, TLineStarts& starts) {
    // i is shared by both loops: the byte loop finishes the fewer than 16 bytes the block loop
    // leaves, or all bytes without SSE2.
    std::size_t i = 0;
#ifdef __SSE2__
    const __m128i nl = _mm_set1_epi8('\n');
    for (; i + 16 <= size; i += 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        // Bit k of mask is set when byte k is a line feed. ctz takes the lowest set bit and mask
        // &= mask - 1 clears it, so starts stay ascending. Example: feeds at bytes 3 and 9 of the
        // block give mask 0x208, pushing base + i + 4 and then base + i + 10.
        unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, nl)));
        while (mask) {
            starts.push_back(base + i + static_cast<unsigned>(__builtin_ctz(mask)) + 1);
            mask &= mask - 1;
        }
    }
#endif
    for (; i < size; ++i)
        if (data[i] == '\n') starts.push_back(base + i + 1);
}

// Built once per code page: the same words are other bytes in another one.
std::shared_ptr<const ErrorMarks> MarksFor(const std::string& page) {
    // The mutex serializes use of the shared cache map. The pointers handed out are to const
    // marks, so callers keep using them after the lock is released.
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<const ErrorMarks>> built;
    std::lock_guard lock(mutex);
    // operator[] inserts an empty pointer on a page's first use; it is filled at the end, once
    // every mark is converted.
    auto& marks = built[page];
    if (marks) return marks;
    auto m = std::make_shared<ErrorMarks>();
    std::string lowered;
    for (const char* mark : {
             "error =",    // the log's own error entries, the dispatcher's ")Error = "
             "failed",     // "<step> Failed. (<table>,<row>)Error = ..."
             "exception",  // "Exception in open  ADO Connection."
             "is invalid", "is invlid",  // the service's checks of account, sender, row
             "no internet connection",
             "خطا",  // the provider client's and the database's failure prefixes
         }) {
        // Converted into the page's bytes before lowering, so a mark is lowered the same way as
        // the raw log bytes it is compared with.
        LowerInto(codepage::FromUtf8(mark, page), lowered);
        m->anywhere.push_back(lowered);
    }
    // A send the provider refused: its result text is the whole entry.
    for (int code = 1; code <= 11; ++code)
        m->whole.push_back(codepage::FromUtf8(TSMSUtil::GetMessageStatusText(code), page));
    marks = m;
    return marks;
}

// The whole-text test runs only on entry-start lines. IsEntryStart guarantees a " : " within the
// first 24 bytes, so find cannot return npos here. lowered is the caller's scratch buffer.
bool IsErrorLine(const ErrorMarks& marks, std::string_view line, std::string& lowered) {
    if (TLogFilter::IsEntryStart(line)) {
        std::string_view text = line.substr(line.find(" : ") + 3);
        for (const std::string& whole : marks.whole)
            if (text == whole) return true;
    }
    LowerInto(line, lowered);
    for (const std::string& mark : marks.anywhere)
        if (lowered.find(mark) != std::string::npos) return true;
    return false;
}

}  // namespace

// ---- TLogFile ------------------------------------------------------------------------------

TLogFile::~TLogFile() { Close(); }

// Leaves an empty index. endsWithBreak_ is true so the next Scan records offset 0 as the first
// line. path_ is kept so Refresh can reopen.
void TLogFile::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    starts_.clear();
    end_ = 0;
    endsWithBreak_ = true;
    lastLineGrew_ = false;
}

// path_ is set before the open attempt, so Refresh keeps retrying a file that is missing now.
// error_ stays empty for ENOENT only, telling a missing file from an unreadable one.
bool TLogFile::Open(const std::string& path) {
    Close();
    path_ = path;
    error_.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) error_ = OsError("Cannot open file", path, errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error_ = OsError("Cannot open file", path, errno);
        ::close(fd);
        return false;
    }
    fd_ = fd;
    // Device and inode identify this file, so Refresh can tell a new file at the same path from
    // the same file grown.
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    // A log line is rarely shorter than 40 bytes: one allocation for most files.
    starts_.reserve(static_cast<std::size_t>(st.st_size / 40) + 16);
    if (!Scan()) {
        Close();
        return false;
    }
    return true;
}

// Reads from end_ in kChunk pieces until a short read. Example: "ab\ncd\n" from empty pushes 0,
// then 3 and 6 for the feeds, then pops 6, leaving starts {0, 3} and end_ 6. A later "ef" pushes 6
// and clears endsWithBreak_. After that, "g\n" sets lastLineGrew_, because the first chunk
// continues the old last line, and it adds no start.
bool TLogFile::Scan() {
    const std::unique_ptr<char[]> buffer(new char[kChunk]);  // not cleared: read fills it
    const std::uint64_t scanStart = end_;
    for (;;) {
        std::size_t got = 0;
        if (!ReadAt(fd_, buffer.get(), kChunk, end_, got)) {
            error_ = OsError("Cannot read file", path_, errno);
            return false;
        }
        if (got == 0) return true;
        const char* data = buffer.get();
        if (endsWithBreak_)
            starts_.push_back(end_);
        else if (end_ == scanStart && end_ > 0)
            lastLineGrew_ = true;
        AddLineStarts(data, got, end_, starts_);
        // The start pushed for a final feed lies at end_ + got, where no byte exists yet; the next
        // chunk or Scan pushes it again through endsWithBreak_.
        if (data[got - 1] == '\n') starts_.pop_back();  // no line begins at the end yet
        endsWithBreak_ = data[got - 1] == '\n';
        end_ += got;
        // A short read means the file's end was reached, so no further pread is spent.
        if (got < kChunk) return true;
    }
}

// Uses stat on the path, not on fd_, so a renamed or replaced file is noticed. lastLineGrew_ is
// reset so it describes only this call. A new inode or a size below end_ forces a full reopen. A
// failed reopen reports Gone only if something was open. Growth is scanned, and the result is
// Appended only when a line start was added or the old last line grew.
TLogFile::Change TLogFile::Refresh() {
    lastLineGrew_ = false;
    if (path_.empty()) return Change::None;
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) {
        if (fd_ < 0) return Change::None;
        Close();
        return Change::Gone;
    }
    const bool replaced = fd_ < 0 || st.st_dev != dev_ || st.st_ino != ino_;
    if (replaced || static_cast<std::uint64_t>(st.st_size) < end_) {
        const bool had = fd_ >= 0;
        if (!Open(path_)) return had ? Change::Gone : Change::None;
        return Change::Reloaded;
    }
    if (static_cast<std::uint64_t>(st.st_size) == end_) return Change::None;
    const std::size_t before = starts_.size();
    if (!Scan()) {
        Close();
        return Change::Gone;
    }
    return starts_.size() != before || lastLineGrew_ ? Change::Appended : Change::None;
}

// The next line's start, or end_ for the last line, so the length counts the line break bytes.
std::uint64_t TLogFile::LineEnd(std::size_t index) const {
    return index + 1 < starts_.size() ? starts_[index + 1] : end_;
}

namespace {

// Drops one LF and then one CR, so both LF and CR LF endings are removed.
std::string_view WithoutBreak(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

}  // namespace

// Reads up to maxBytes + 2 so that a line that fits brings its CR LF along. The break is stripped
// only when the whole line was read. Example: maxBytes 5 and "abcdef\r\n" (full 8) read 7 bytes
// and are cut to "abcde"; "abc\r\n" reads all 5 bytes and becomes "abc". A closed file, a bad
// index or a read error give an empty string.
std::string TLogFile::Line(std::size_t index, std::size_t maxBytes) const {
    if (fd_ < 0 || index >= starts_.size()) return {};
    const std::uint64_t begin = starts_[index];
    const std::uint64_t full = LineEnd(index) - begin;
    const std::size_t length =
        static_cast<std::size_t>(std::min<std::uint64_t>(full, maxBytes + 2));
    std::string bytes(length, '\0');
    std::size_t got = 0;
    if (!ReadAt(fd_, bytes.data(), length, begin, got)) return {};
    bytes.resize(got);
    if (got == full) bytes.resize(WithoutBreak(bytes).size());
    if (bytes.size() > maxBytes) bytes.resize(maxBytes);
    return bytes;
}

// Keeps a window [bufStart, bufStart + bufLen) and reuses it while a line's capped range lies
// inside it. Otherwise the window is refilled from that line with the larger of kChunk and the
// capped line, never past end_. A read error or a short refill stops the walk silently.
void TLogFile::ForEachLine(std::size_t first, std::size_t last,
                           const std::function<void(std::size_t, std::string_view)>& fn) const {
    last = std::min(last, starts_.size());
    if (fd_ < 0 || first >= last) return;
    std::string buffer;
    std::uint64_t bufStart = 0;
    std::size_t bufLen = 0;
    for (std::size_t i = first; i < last; ++i) {
        const std::uint64_t begin = starts_[i];
        // Capped like Line: kMaxLineBytes plus room for a CR LF.
        const std::uint64_t end = std::min<std::uint64_t>(LineEnd(i), begin + kMaxLineBytes + 2);
        if (begin < bufStart || end > bufStart + bufLen) {
            // Refill from this line on: a chunk, or the whole (capped) line when longer.
            const std::uint64_t toEnd = end_ - begin;
            std::size_t want = static_cast<std::size_t>(
                std::min<std::uint64_t>(std::max<std::uint64_t>(kChunk, end - begin), toEnd));
            buffer.resize(want);
            if (!ReadAt(fd_, buffer.data(), want, begin, bufLen)) return;
            bufStart = begin;
            if (end > bufStart + bufLen) return;  // the file shrank under us
        }
        std::string_view line(buffer.data() + (begin - bufStart),
                              static_cast<std::size_t>(end - begin));
        // The break is stripped only when the view reaches the real end of the line.
        if (end == LineEnd(i)) line = WithoutBreak(line);
        if (line.size() > kMaxLineBytes) line = line.substr(0, kMaxLineBytes);
        fn(i, line);
    }
}

// ---- TLogFilter ----------------------------------------------------------------------------

TLogFilter::TLogFilter(const std::string& search, bool errorsOnly)
    : marks_(MarksFor(codepage::Current())), errorsOnly_(errorsOnly) {
    // The search is converted into the current code page and lowered like each line, so matching
    // is a byte search on equally lowered text.
    LowerInto(codepage::FromUtf8(search), search_);
}

// The separator must lie wholly within the first 24 bytes, start at byte 1 to 20, follow a digit
// in byte 0, and have a ':' before it. Example: "12:30:05 : Sent" has sep 8 and passes; "Error :
// x" fails on the first byte.
bool TLogFilter::IsEntryStart(std::string_view line) {
    const std::size_t sep = line.substr(0, 24).find(" : ");
    if (sep == std::string_view::npos || sep == 0 || sep > 20) return false;
    if (line[0] < '0' || line[0] > '9') return false;
    return line.substr(0, sep).find(':') != std::string_view::npos;
}

// Looks up the marks, under the mutex, and allocates a scratch string on every call; Select
// instead uses marks_ and one shared buffer.
bool TLogFilter::IsError(std::string_view line) {
    std::string lowered;
    return IsErrorLine(*MarksFor(codepage::Current()), line, lowered);
}

bool TLogFilter::LineMatchesSearch(std::string_view line, std::string& lowered) const {
    LowerInto(line, lowered);
    return lowered.find(search_) != std::string::npos;
}

// The flags gather over every line of an entry, and close appends the entry's rows when it passes.
// The line at first is never tested as a start (i != entryStart), so it always opens the first
// group. The last entry is appended too, and its start is returned. A call continuing from there
// appends those rows again unless they were removed first.
std::size_t TLogFilter::Select(const TLogFile& file, std::size_t first,
                               std::vector<std::size_t>& rows) const {
    std::size_t entryStart = first;
    bool entryError = false;
    bool entryFound = false;
    std::string lowered;
    auto close = [&](std::size_t end) {
        const bool pass = (!errorsOnly_ || entryError) && (search_.empty() || entryFound);
        if (pass)
            for (std::size_t i = entryStart; i < end; ++i) rows.push_back(i);
    };
    file.ForEachLine(first, file.LineCount(), [&](std::size_t i, std::string_view line) {
        if (i != entryStart && IsEntryStart(line)) {
            close(i);
            entryStart = i;
            entryError = false;
            entryFound = false;
        }
        // Once an entry has matched, its later lines skip the test; both tests reuse the one
        // lowered buffer.
        if (errorsOnly_ && !entryError) entryError = IsErrorLine(*marks_, line, lowered);
        if (!search_.empty() && !entryFound) entryFound = LineMatchesSearch(line, lowered);
    });
    // When first is at or past the last line, nothing is closed and first itself is returned.
    if (entryStart < file.LineCount()) close(file.LineCount());
    return entryStart;
}

}  // namespace kavar::panel
