/*
 * Turns SQL files built into the program into keyed statements. FileText finds a file by name in a
 * table that ends with a null name. SqlScript splits the file at "-- @ " marker lines, joins each
 * statement's lines with the dialect's line break, and fills in the database name quoted for the
 * dialect. SchemaStatements concatenates the texts of every group in order.
 */
#include "outbox/SqlScripts.h"

#include <cstddef>
#include <stdexcept>

namespace kavar::outbox {

namespace sqlfiles {
struct EmbeddedFile {
    const char* name;
    const char* data;
    std::size_t size;
};
extern const EmbeddedFile kEmbeddedFiles[];
}  // namespace sqlfiles

namespace {

std::string_view FileText(const std::string& name) {
    // The table must end with an entry whose name is null. A name that is not found gives an empty
    // view, so that group has no statements.
    for (const sqlfiles::EmbeddedFile* f = sqlfiles::kEmbeddedFiles; f->name; ++f)
        if (name == f->name) return std::string_view(f->data, f->size);
    return {};
}

std::string QuotedWith(const std::string& text, char open, char close) {
    std::string out(1, open);
    for (char c : text) {
        out += c;
        // The closing quote is doubled inside the text: a]b becomes [a]]b] and O'x becomes 'O''x'.
        if (c == close) out += close;
    }
    return out + close;
}

void ReplaceAll(std::string& text, std::string_view from, const std::string& to) {
    // The search resumes after the inserted text, so a replacement that contains the pattern is
    // not replaced again.
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

}  // namespace

const std::vector<std::string>& SchemaGroups() {
    static const std::vector<std::string> groups = {"tables", "defaults", "columns", "routines",
                                                    "journal"};
    return groups;
}

const char* DialectFileName(db::Dialect dialect) {
    switch (dialect) {
        case db::Dialect::TSql:
            return "tsql";
        case db::Dialect::SQLite:
            return "sqlite";
        case db::Dialect::PostgreSQL:
            return "pgsql";
    }
    return "";
}

std::vector<SqlStatement> SqlScript(std::string_view group, db::Dialect dialect,
                                    const std::string& dbName) {
    const std::string_view text =
        FileText(std::string(group) + "." + DialectFileName(dialect) + ".sql");
    // T-SQL statements are joined with a lone CR, and the other dialects with LF.
    const char lineBreak = dialect == db::Dialect::TSql ? '\r' : '\n';
    std::vector<SqlStatement> statements;
    std::vector<std::string_view> lines;
    // finish closes the latest statement: it drops trailing empty lines and appends the rest to
    // its text. Lines are split on LF only, so a line holding just a CR is not empty and is kept.
    auto finish = [&] {
        if (statements.empty()) return;
        while (!lines.empty() && lines.back().empty()) lines.pop_back();
        std::string& out = statements.back().Text;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i) out += lineBreak;
            out.append(lines[i]);
        }
        lines.clear();
    };
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(at, end - at);
        // Stepping past the LF means a final LF adds no extra empty line.
        at = end + 1;
        // The marker is exactly "-- @ " with one space, and the rest of the line is the key.
        if (line.substr(0, 5) == "-- @ ") {
            finish();
            statements.push_back({std::string(line.substr(5)), {}});
        } else if (!statements.empty()) {
            lines.push_back(line);
        }
    }
    finish();

    // SQLite text keeps its placeholders untouched.
    if (dialect != db::Dialect::SQLite)
        for (SqlStatement& s : statements) {
            ReplaceAll(s.Text, "{{db.ident}}",
                       dialect == db::Dialect::TSql ? QuotedWith(dbName, '[', ']')
                                                    : QuotedWith(dbName, '"', '"'));
            ReplaceAll(s.Text, "{{db.literal}}", QuotedWith(dbName, '\'', '\''));
        }
    return statements;
}

std::vector<std::string> SchemaStatements(db::Dialect dialect) {
    std::vector<std::string> all;
    for (const std::string& group : SchemaGroups())
        for (SqlStatement& s : SqlScript(group, dialect)) all.push_back(std::move(s.Text));
    return all;
}

}  // namespace kavar::outbox
