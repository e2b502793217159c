// The schema's statements as data: outbox/sql/<group>.<dialect>.sql, built into the
// library. A file is a list of statements, each under a line "-- @ <key>" that names its
// object; lines before the first such line are comments. A statement's text is its lines
// up to the next "-- @" line, trailing empty lines left out, joined by the dialect's line
// break: a single CR for T-SQL (as the server's scripts have it), LF otherwise. Tabs and
// trailing blanks are part of the text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/db/db.h"

namespace kavar::outbox {

struct SqlStatement {
    std::string Key;
    std::string Text;
};

// The groups the installer runs inside the SMS database, in this order. A new group of
// objects is its files in outbox/sql and its name here.
const std::vector<std::string>& SchemaGroups();

// "tsql", "sqlite", "pgsql": the dialect's part of the file names.
const char* DialectFileName(db::Dialect dialect);

// The statements of one group in one dialect, in file order; a group the dialect has no
// file for has none. {{db.ident}} and {{db.literal}} become dbName quoted as an
// identifier and as a string literal of the dialect.
std::vector<SqlStatement> SqlScript(std::string_view group, db::Dialect dialect,
                                    const std::string& dbName = {});

// The texts of every group of SchemaGroups() in one dialect, in order.
std::vector<std::string> SchemaStatements(db::Dialect dialect);

}  // namespace kavar::outbox
