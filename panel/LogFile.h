// The service's daily log as the log viewer reads it: its lines indexed by byte offset in
// one pass, the bytes of a line read again only when it is shown or filtered, and the
// file followed while the service appends to it. Bytes stay in the ANSI code page here;
// the viewer decodes the lines it shows. Qt-free, so the benchmark times it alone too.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kavar::panel {

// Where each line begins, in four bytes a line: the low 32 bits of the offset, and the
// lines at which the high part steps up (none in a file below 4 GiB).
class TLineStarts {
  public:
    void push_back(std::uint64_t offset) {
        while ((offset >> 32) > steps_.size()) steps_.push_back(low_.size());
        low_.push_back(static_cast<std::uint32_t>(offset));
    }
    void pop_back() {
        low_.pop_back();
        while (!steps_.empty() && steps_.back() >= low_.size()) steps_.pop_back();
    }
    std::uint64_t operator[](std::size_t index) const {
        std::uint64_t high = 0;
        while (high < steps_.size() && steps_[high] <= index) ++high;
        return high << 32 | low_[index];
    }
    std::size_t size() const { return low_.size(); }
    void reserve(std::size_t n) { low_.reserve(n); }
    void clear() {
        low_ = {};
        steps_ = {};
    }

  private:
    std::vector<std::uint32_t> low_;
    std::vector<std::size_t> steps_;
};

class TLogFile {
  public:
    // A longer line is shown and searched by its first this many bytes.
    static constexpr std::size_t kMaxLineBytes = 64 * 1024;

    TLogFile() = default;
    ~TLogFile();
    TLogFile(const TLogFile&) = delete;
    TLogFile& operator=(const TLogFile&) = delete;

    // Opens and indexes the whole file. False when it is missing (Error() empty) or
    // cannot be read (Error() says why); the object is then empty.
    bool Open(const std::string& path);
    void Close();
    bool IsOpen() const { return fd_ >= 0; }

    enum class Change {
        None,      // nothing new
        Appended,  // lines were added; LastLineGrew() tells whether the old last line grew
        Reloaded,  // the file was replaced or cut shorter and has been indexed anew
        Gone,      // the file disappeared (or became unreadable): the object is empty
    };
    // Takes in what was written since the last look.
    Change Refresh();
    bool LastLineGrew() const { return lastLineGrew_; }

    std::size_t LineCount() const { return starts_.size(); }
    std::uint64_t Size() const { return end_; }
    const std::string& Path() const { return path_; }
    const std::string& Error() const { return error_; }

    // The line's bytes without its line break, at most maxBytes of them.
    std::string Line(std::size_t index, std::size_t maxBytes = kMaxLineBytes) const;
    // Calls fn for the lines [first, last) in order, reading the file sequentially; each
    // view holds at most kMaxLineBytes of its line and lives only during the call.
    void ForEachLine(std::size_t first, std::size_t last,
                     const std::function<void(std::size_t, std::string_view)>& fn) const;

  private:
    // Indexes the bytes from end_ to the file's current size.
    bool Scan();
    std::uint64_t LineEnd(std::size_t index) const;

    int fd_ = -1;
    std::string path_;
    std::string error_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    TLineStarts starts_;         // offset of each line's first byte
    std::uint64_t end_ = 0;      // bytes indexed
    bool endsWithBreak_ = true;  // the indexed bytes end with a line feed (or none)
    bool lastLineGrew_ = false;
};

// Which lines the viewer shows while a filter is on. Entries are the unit: a line that
// starts with a time and " : " begins an entry, the lines after it without a time belong
// to it (a message with line breaks), and an entry is shown whole or not at all.
struct ErrorMarks;

class TLogFilter {
  public:
    // search: UTF-8 text to look for (ASCII letters match in either case); errorsOnly:
    // keep only the entries that IsError finds.
    TLogFilter(const std::string& search, bool errorsOnly);
    bool Active() const { return errorsOnly_ || !search_.empty(); }

    // A line (in the code page's bytes) that reports a failure: see docs/panel.md.
    static bool IsError(std::string_view line);
    // A line that begins an entry: a time (digits and ":" first, at most 20 bytes) and " : ".
    static bool IsEntryStart(std::string_view line);

    // Appends to rows the lines of [first, file's end) that pass, entry by entry; first
    // must begin an entry (or be 0). Returns the first line of the last entry seen, where
    // a later call continues once lines were appended.
    std::size_t Select(const TLogFile& file, std::size_t first,
                       std::vector<std::size_t>& rows) const;

  private:
    bool LineMatchesSearch(std::string_view line, std::string& lowered) const;

    std::shared_ptr<const ErrorMarks> marks_;  // of the code page in force when made
    std::string search_;                       // code-page bytes, ASCII letters lowered
    bool errorsOnly_;
};

}  // namespace kavar::panel
