// The embedded backend: one SQLite database file, opened in this process.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <unordered_map>

#include "platform/db/db_internal.h"

namespace kavar::db {

using detail::IsBlank;

namespace {

// ---------------------------------------------------------------------------------------
// SQLite

// Errors after which the handle no longer reaches a sound database file.
bool SQLiteConnectionLost(int extendedCode) {
    switch (extendedCode & 0xFF) {
        case SQLITE_IOERR:
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
        case SQLITE_CANTOPEN:
            return true;
        default:
            return extendedCode == SQLITE_READONLY_DBMOVED;
    }
}

// A file of the database that exists and that this process may not write.
void CheckWritable(const std::string& file) {
    if (::faccessat(AT_FDCWD, file.c_str(), W_OK, AT_EACCESS) == 0 || errno == ENOENT) return;
    throw EDatabaseError(
        "the database file " + file + " cannot be written (" + std::strerror(errno) + ")", true);
}

class SQLiteBackend final : public Backend {
  public:
    SQLiteBackend(const std::string& path, Connection::OpenMode mode)
        : path_(path), forWriting_(mode == Connection::OpenMode::ForWriting) {
        if (forWriting_)
            for (const char* suffix : {"", "-wal", "-shm"}) CheckWritable(path + suffix);
        int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
        if (mode == Connection::OpenMode::CreateIfMissing) flags |= SQLITE_OPEN_CREATE;
        int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
        if (rc != SQLITE_OK) {
            std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
            sqlite3_close_v2(db_);
            db_ = nullptr;
            throw EDatabaseError(msg + " (" + path + ")");
        }
        try {
            sqlite3_extended_result_codes(db_, 1);
            // Waiting for another process's lock is what both time-outs mean here:
            // the open waits up to the connection time-out, statements up to the
            // command time-out.
            sqlite3_busy_timeout(db_, kConnectionTimeoutSec * 1000);
            // SQLite opens lazily; reading the schema proves the file is a database.
            Exec("SELECT count(*) FROM sqlite_master");
            sqlite3_busy_timeout(db_, kCommandTimeoutSec * 1000);
            if (JournalMode() == "wal") {
                Exec("PRAGMA synchronous=NORMAL");
                // A checkpoint costs two flushes whatever its size; at the default of
                // 1000 pages one came every few hundred rows of a send cycle.
                Exec("PRAGMA wal_autocheckpoint=10000");
            }
        } catch (...) {
            sqlite3_close_v2(db_);
            db_ = nullptr;
            throw;
        }
    }

    ~SQLiteBackend() override {
        for (auto& entry : cache_) sqlite3_finalize(entry.second);
        // The last connection's close checkpoints, writing into the -shm mapping: with that
        // file unwritable the write would kill the process. The log stays for the next one.
        if (forWriting_ && ::faccessat(AT_FDCWD, (path_ + "-shm").c_str(), W_OK, AT_EACCESS) != 0 &&
            errno != ENOENT)
            sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        sqlite3_close_v2(db_);
    }

    Dialect GetDialect() const override { return Dialect::SQLite; }
    std::string DbmsName() const override { return "SQLite"; }

    std::int64_t Execute(const std::string& sql) override {
        CheckNotMoved();
        return Exec(sql);
    }

    std::int64_t Execute(const std::string& sql, const std::vector<std::string>& params) override {
        CheckNotMoved();
        sqlite3_stmt* stmt = Cached(sql);
        struct Reset {
            sqlite3_stmt* s;
            ~Reset() {
                sqlite3_reset(s);
                sqlite3_clear_bindings(s);
            }
        } reset{stmt};
        if (static_cast<int>(params.size()) != sqlite3_bind_parameter_count(stmt))
            throw EDatabaseError("the statement expects " +
                                 std::to_string(sqlite3_bind_parameter_count(stmt)) +
                                 " parameters, not " + std::to_string(params.size()));
        for (std::size_t i = 0; i < params.size(); ++i)
            // No copy: the texts outlive the step, and the bindings are cleared after it.
            Check(sqlite3_bind_text(stmt, static_cast<int>(i + 1), params[i].data(),
                                    static_cast<int>(params[i].size()), SQLITE_STATIC));
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        }
        if (rc != SQLITE_DONE) Fail(rc);
        return sqlite3_changes64(db_);
    }

    Recordset Query(const std::string& sql) override {
        CheckNotMoved();
        Recordset rs;
        const char* tail = nullptr;
        sqlite3_stmt* stmt = nullptr;
        Check(sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt, &tail));
        if (!stmt) throw EDatabaseError("the query holds no statement");
        std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> guard(stmt, sqlite3_finalize);
        const char* end = sql.c_str() + sql.size();
        while (tail < end && (IsBlank(*tail) || *tail == ';')) ++tail;
        if (tail != end) throw EDatabaseError("a query must be a single statement");

        const int columns = sqlite3_column_count(stmt);
        std::vector<std::string> names;
        for (int i = 0; i < columns; ++i) names.emplace_back(sqlite3_column_name(stmt, i));
        rs.SetFields(std::move(names));

        char number[32];
        for (;;) {
            int rc = sqlite3_step(stmt);
            if (rc == SQLITE_DONE) break;
            if (rc != SQLITE_ROW) Fail(rc);
            for (int i = 0; i < columns; ++i) {
                switch (sqlite3_column_type(stmt, i)) {
                    case SQLITE_NULL:
                        rs.AppendNull();
                        break;
                    case SQLITE_INTEGER: {
                        auto r = std::to_chars(number, number + sizeof number,
                                               sqlite3_column_int64(stmt, i));
                        rs.AppendText(std::string_view(number, r.ptr - number));
                        break;
                    }
                    case SQLITE_FLOAT: {
                        auto r = std::to_chars(number, number + sizeof number,
                                               sqlite3_column_double(stmt, i));
                        rs.AppendText(std::string_view(number, r.ptr - number));
                        break;
                    }
                    default: {
                        // Text and blob alike: the bytes as stored.
                        const void* p = sqlite3_column_blob(stmt, i);
                        int n = sqlite3_column_bytes(stmt, i);
                        rs.AppendText(std::string_view(static_cast<const char*>(p), n));
                    }
                }
            }
            rs.EndRow();
        }
        return rs;
    }

  private:
    std::int64_t Exec(const std::string& sql) {
        const char* p = sql.c_str();
        const char* end = p + sql.size();
        std::int64_t changes = 0;
        while (p < end) {
            sqlite3_stmt* stmt = nullptr;
            const char* tail = nullptr;
            Check(sqlite3_prepare_v2(db_, p, static_cast<int>(end - p), &stmt, &tail));
            p = tail;
            if (!stmt) continue;  // blanks or a comment
            std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> guard(stmt,
                                                                             sqlite3_finalize);
            int rc;
            while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            }
            if (rc != SQLITE_DONE) Fail(rc);
            changes = sqlite3_changes64(db_);
        }
        return changes;
    }

    std::string JournalMode() {
        sqlite3_stmt* stmt = nullptr;
        Check(sqlite3_prepare_v2(db_, "PRAGMA journal_mode", -1, &stmt, nullptr));
        std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> guard(stmt, sqlite3_finalize);
        int rc = sqlite3_step(stmt);
        if (rc != SQLITE_ROW) Fail(rc);
        auto text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        return text ? text : "";
    }

    // Parameterised statements are few and repeat every row; a bounded cache keeps
    // their parsing out of the loop.
    sqlite3_stmt* Cached(const std::string& sql) {
        auto it = cache_.find(sql);
        if (it != cache_.end()) return it->second;
        if (cache_.size() >= kCacheSize) {
            for (auto& entry : cache_) sqlite3_finalize(entry.second);
            cache_.clear();
        }
        sqlite3_stmt* stmt = nullptr;
        const char* tail = nullptr;
        Check(sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()),
                                 SQLITE_PREPARE_PERSISTENT, &stmt, &tail));
        if (!stmt) throw EDatabaseError("the statement is empty");
        cache_.emplace(sql, stmt);
        return stmt;
    }

    // A file deleted or renamed under an open handle still reads and, in WAL mode,
    // even writes fine on Linux: rows read from it would be sent and their outcome
    // written where nobody will find it. Checked where a transaction starts; inside
    // one, the check at its start holds.
    void CheckNotMoved() {
        if (!sqlite3_get_autocommit(db_)) return;
        int moved = 0;
        if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved)
            throw EDatabaseError("the database file was moved or deleted (" + path_ + ")", true);
        if (forWriting_) CheckWritable(path_ + "-shm");
    }

    void Check(int rc) {
        if (rc != SQLITE_OK) Fail(rc);
    }

    [[noreturn]] void Fail(int) {
        int code = sqlite3_extended_errcode(db_);
        throw EDatabaseError(sqlite3_errmsg(db_), SQLiteConnectionLost(code));
    }

    static constexpr std::size_t kCacheSize = 16;
    sqlite3* db_ = nullptr;
    std::string path_;
    bool forWriting_ = false;
    std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

}  // namespace

std::unique_ptr<Backend> detail::OpenSQLiteBackend(const std::string& path,
                                                   Connection::OpenMode mode) {
    return std::make_unique<SQLiteBackend>(path, mode);
}

}  // namespace kavar::db
