// Accepted outcomes that the database refused to take (a read-only file, a log it cannot
// write, a server that went away), kept in a file of the program folder until they can be
// written: Journal/outcomes, one line per outcome, each flushed to the disk before the send
// is reported. While a row's outcome waits here the row is not sent again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kavar::outbox {

struct TOutcomeRecord {
    std::string Database;  // which database the row belongs to (server and name)
    std::int32_t RowID = 0;
    std::string ID;
    std::int32_t SmsId = 0;
    std::int32_t Tries = 0;  // Send_Number_Try to record
};

class TOutcomeFile {
  public:
    // folder: the program folder; the file is <folder>/Journal/outcomes.
    explicit TOutcomeFile(std::string folder);
    const std::string& Path() const { return path_; }

    // Appends one record and flushes it to the disk. Throws std::runtime_error when it
    // cannot.
    void Append(const TOutcomeRecord& record);
    // The records kept for this database, in the order written. A line that is not a whole
    // record (the program died while writing it) is left out. No file: none.
    std::vector<TOutcomeRecord> Load(const std::string& database) const;
    // Drops the records of these rows of this database; the file is replaced whole, or
    // left as it was when that fails (std::runtime_error).
    void Remove(const std::string& database, const std::vector<std::int32_t>& rowIds);

  private:
    std::string folder_;
    std::string path_;
};

}  // namespace kavar::outbox
