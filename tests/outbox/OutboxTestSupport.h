// Helpers of the outbox tests: a temporary program folder, a real outbox database of
// either backend (an SQLite file in the folder, or a database of the private PostgreSQL
// cluster), and small readers of rows.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "outbox/Schema.h"
#include "platform/db/db.h"
#include "shared/uSmsUtils.h"
#include "support/PostgresCluster.h"

namespace kavar::test {

class TempDir {
  public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "kavar-outbox-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string File(const std::string& name) const { return (path_ / name).string(); }
    std::string Path() const { return path_.string(); }

  private:
    std::filesystem::path path_;
};

// A new database file with the schema installed.
inline void CreateOutboxDatabase(const std::string& path) {
    db::Connection c;
    c.OpenSQLite(path, db::Connection::OpenMode::CreateIfMissing);
    outbox::InstallSchema(c);
}

// Every row of a query, each value as text ("NULL" for null).
inline std::vector<std::vector<std::string>> Rows(db::Connection& c, const std::string& sql) {
    auto rs = c.Query(sql);
    std::vector<std::vector<std::string>> rows;
    for (rs.First(); !rs.Eof(); rs.Next()) {
        std::vector<std::string> row;
        for (int i = 0; i < rs.FieldCount(); ++i)
            row.push_back(rs.FieldAt(i).IsNull() ? "NULL" : rs.FieldAt(i).AsString());
        rows.push_back(row);
    }
    return rows;
}

inline int Count(db::Connection& c, const std::string& table) {
    auto rs = c.Query("SELECT count(*) FROM " + table);
    return rs.Value(0, 0).AsInteger();
}

// The backends every database test runs on.
enum class Backend { SQLite, PostgreSQL };

inline std::string BackendName(Backend b) { return b == Backend::SQLite ? "SQLite" : "PostgreSQL"; }

// One outbox database of a backend: the file <folder>/<name>.sqlite, or the database
// <name> of the private cluster (dropped again when the test ends). Nothing exists until
// Create() or a program's installer makes it.
class TestDatabase {
  public:
    TestDatabase(Backend backend, std::string folder, std::string name = "Kavar_SMS")
        : backend_(backend), folder_(std::move(folder)), name_(std::move(name)) {
        if (backend_ == Backend::PostgreSQL) {
            pg_ = &PostgresCluster::Instance();
            pg_->Start();
            pg_->ResetDatabase(name_, false);
        }
    }
    ~TestDatabase() {
        view_.Close();
        if (pg_) {
            try {
                pg_->Start();
                pg_->ResetDatabase(name_, false);
            } catch (const std::exception&) {
                // The next test's reset removes it.
            }
        }
    }
    TestDatabase(const TestDatabase&) = delete;
    TestDatabase& operator=(const TestDatabase&) = delete;

    Backend GetBackend() const { return backend_; }
    const std::string& Name() const { return name_; }
    std::string Path() const { return folder_ + "/" + name_ + ".sqlite"; }
    PostgresCluster& Cluster() const { return *pg_; }

    // The database with the schema installed.
    void Create() {
        if (backend_ == Backend::SQLite) {
            CreateOutboxDatabase(Path());
            return;
        }
        pg_->ResetDatabase(name_, true);
        db::Connection c;
        c.Open(pg_->Settings(name_));
        outbox::InstallSchema(c);
    }

    // What a program's settings say to reach it.
    void ApplyTo(TAppSetting& s) const {
        s.SQL_DBName = name_;
        if (backend_ == Backend::SQLite) {
            s.SQL_ServerName = "sqlite:" + folder_;
            s.SQL_User.clear();
            s.SQL_Pass.clear();
        } else {
            s.SQL_ServerName = pg_->ServerName();
            s.SQL_User = pg_->User();
            s.SQL_Pass = pg_->Password();
        }
    }
    db::ConnectionSettings Settings() const {
        TAppSetting s;
        ApplyTo(s);
        db::ConnectionSettings c;
        c.ServerName = s.SQL_ServerName;
        c.User = s.SQL_User;
        c.Password = s.SQL_Pass;
        c.Database = s.SQL_DBName;
        return c;
    }

    // The test's own view: an SQLite file is opened afresh each time (it may have been
    // moved away and back); a server connection is kept while it works.
    db::Connection& View() {
        if (backend_ == Backend::SQLite || !view_.Connected()) {
            view_.Open(Settings());
            outbox::PrepareConnection(view_);
        }
        return view_;
    }
    void CloseView() { view_.Close(); }

  private:
    Backend backend_;
    std::string folder_;
    std::string name_;
    PostgresCluster* pg_ = nullptr;
    db::Connection view_;
};

// Parameter names of the per-backend cases.
struct BackendParamName {
    template <typename Info>
    std::string operator()(const Info& info) const {
        return BackendName(info.param);
    }
};

}  // namespace kavar::test
