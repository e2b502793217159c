/*
 * Appends, reads and prunes tab-separated outcome records in <folder>/Journal/outcomes. Append
 * creates the folder if needed, adds one line in append mode, and flushes first the file and then
 * the folder. Load reads the whole file and keeps only well-formed lines for the given database.
 * Remove rewrites the surviving lines to a ".new" file, flushes it and renames it over the
 * original. When no lines survive, it deletes the file instead.
 */
#include "outbox/OutcomeFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kavar::outbox {

namespace {

[[noreturn]] void Fail(const std::string& what, const std::string& path) {
    // The message reads errno when Fail runs, so each caller must call it straight after the
    // failing call. Remove restores errno first for that reason.
    throw std::runtime_error("cannot " + what + " " + path + ": " + std::strerror(errno));
}

// Tabs and line breaks would break the line's fields.
std::string Field(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    return out;
}

bool ToInt(const std::string& text, std::int32_t& value) {
    auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must parse. For example, "12x" fails because the parse stops at 'x', and an
    // empty string is rejected.
    return !text.empty() && r.ec == std::errc() && r.ptr == text.data() + text.size();
}

std::string Line(const TOutcomeRecord& r) {
    // The field order is database, RowID, ID, SmsId, Tries. Remove relies on the database being
    // first and RowID second.
    return Field(r.Database) + "\t" + std::to_string(r.RowID) + "\t" + Field(r.ID) + "\t" +
           std::to_string(r.SmsId) + "\t" + std::to_string(r.Tries) + "\n";
}

void WriteAll(int fd, const std::string& data, const std::string& path) {
    for (std::size_t done = 0; done < data.size();) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        // An interrupted write is retried, and a short write continues from the bytes already
        // done.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) Fail("write", path);
        done += static_cast<std::size_t>(n);
    }
}

void SyncFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The folder flush is best effort: a folder that cannot be opened is skipped without an error.
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

TOutcomeFile::TOutcomeFile(std::string folder)
    : folder_(folder + "/Journal"), path_(folder_ + "/outcomes") {}

void TOutcomeFile::Append(const TOutcomeRecord& record) {
    if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) Fail("create", folder_);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) Fail("open", path_);
    try {
        WriteAll(fd, Line(record), path_);
        // The record reaches the disk before Append returns, so the outcome is kept before the
        // send is reported.
        if (::fsync(fd) != 0) Fail("flush", path_);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    // Flushing the folder makes the entry of a newly created file durable.
    SyncFolder(folder_);
}

std::vector<TOutcomeRecord> TOutcomeFile::Load(const std::string& database) const {
    std::vector<TOutcomeRecord> records;
    std::ifstream in(path_, std::ios::binary);
    if (!in) return records;
    std::stringstream all;
    all << in.rdbuf();
    const std::string text = all.str();
    std::size_t at = 0;
    // Only lines ending in '\n' are read, so a partial line left by an interrupted Append is
    // ignored.
    for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        std::vector<std::string> fields;
        std::stringstream line(text.substr(at, end - at));
        for (std::string f; std::getline(line, f, '\t');) fields.push_back(f);
        TOutcomeRecord r;
        if (fields.size() != 5 || fields[0] != database || !ToInt(fields[1], r.RowID) ||
            !ToInt(fields[3], r.SmsId) || !ToInt(fields[4], r.Tries))
            continue;
        r.Database = fields[0];
        r.ID = fields[2];
        records.push_back(r);
    }
    return records;
}

void TOutcomeFile::Remove(const std::string& database, const std::vector<std::int32_t>& rowIds) {
    std::ifstream in(path_, std::ios::binary);
    if (!in) return;
    std::stringstream all;
    all << in.rdbuf();
    const std::string text = all.str();
    std::string kept;
    std::size_t at = 0;
    for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        // The line keeps its newline, so kept lines can be joined as they are.
        const std::string line = text.substr(at, end - at + 1);
        const std::size_t tab = line.find('\t');
        std::int32_t rowId = 0;
        const std::size_t tab2 = tab == std::string::npos ? tab : line.find('\t', tab + 1);
        // Only the first two fields are checked. A line with fewer than two tabs, or a non-numeric
        // RowID, is kept.
        const bool drop = tab2 != std::string::npos && line.substr(0, tab) == database &&
                          ToInt(line.substr(tab + 1, tab2 - tab - 1), rowId) &&
                          std::find(rowIds.begin(), rowIds.end(), rowId) != rowIds.end();
        if (!drop) kept += line;
    }
    if (kept.empty()) {
        if (::unlink(path_.c_str()) != 0 && errno != ENOENT) Fail("remove", path_);
        SyncFolder(folder_);
        return;
    }
    const std::string temp = path_ + ".new";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) Fail("open", temp);
    try {
        WriteAll(fd, kept, temp);
        if (::fsync(fd) != 0) Fail("flush", temp);
    } catch (...) {
        ::close(fd);
        ::unlink(temp.c_str());
        throw;
    }
    ::close(fd);
    // The rename swaps the files in one step, so a reader sees either the old file or the new one
    // whole.
    if (::rename(temp.c_str(), path_.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        // errno is restored after the unlink so that Fail reports the rename's error.
        errno = err;
        Fail("replace", path_);
    }
    SyncFolder(folder_);
}

}  // namespace kavar::outbox
