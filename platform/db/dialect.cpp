// Statements written for SQL Server made to run on SQLite and PostgreSQL: ISNULL, EXEC,
// and the values of a PostgreSQL batch written into its text.
#include <cctype>

#include "platform/db/db_internal.h"

namespace kavar::db {

namespace detail {

// ---------------------------------------------------------------------------------------
// T-SQL's ISNULL(a, b) is SQLite's IFNULL(a, b) and PostgreSQL's COALESCE(a, b); in both
// ISNULL is a postfix operator and the server's form does not even parse. Rewritten
// outside literals, quoted names and comments, so statements written for the server run
// unchanged.

std::string AdaptIsNull(const std::string& sql, std::string_view replacement) {
    std::string out;
    out.reserve(sql.size());
    std::size_t i = 0;
    const std::size_t n = sql.size();
    auto isWord = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    while (i < n) {
        char c = sql[i];
        char close = c == '\'' ? '\'' : c == '"' ? '"' : c == '[' ? ']' : c == '`' ? '`' : 0;
        if (close) {
            std::size_t end = sql.find(close, i + 1);
            end = end == std::string::npos ? n : end + 1;
            out.append(sql, i, end - i);
            i = end;
        } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
            std::size_t end = sql.find('\n', i);
            end = end == std::string::npos ? n : end;
            out.append(sql, i, end - i);
            i = end;
        } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
            std::size_t end = sql.find("*/", i + 2);
            end = end == std::string::npos ? n : end + 2;
            out.append(sql, i, end - i);
            i = end;
        } else if (isWord(c)) {
            std::size_t end = i;
            while (end < n && isWord(sql[end])) ++end;
            std::string_view word(sql.data() + i, end - i);
            std::size_t next = end;
            while (next < n && IsBlank(sql[next])) ++next;
            if (IEquals(word, "isnull") && next < n && sql[next] == '(')
                out += replacement;
            else
                out.append(word);
            i = end;
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

// Most statements hold no ISNULL at all; they run as they are, without a rewritten copy.
bool MayNeedAdapting(std::string_view sql) {
    for (std::size_t i = 0; i + 6 <= sql.size(); ++i)
        if ((sql[i] == 'i' || sql[i] == 'I') && IEquals(sql.substr(i, 6), "isnull")) return true;
    return false;
}

// ---------------------------------------------------------------------------------------
// "EXEC [dbo].[Name] 'text',42" on a dialect without stored procedures.

bool ParseProcedureCall(std::string_view s, ProcedureCall& call) {
    std::size_t i = 0;
    auto skipBlanks = [&] {
        while (i < s.size() && IsBlank(s[i])) ++i;
    };
    skipBlanks();
    std::string_view rest = s.substr(i);
    if (IStartsWith(rest, "EXECUTE") && rest.size() > 7 && IsBlank(rest[7]))
        i += 7;
    else if (IStartsWith(rest, "EXEC") && rest.size() > 4 && IsBlank(rest[4]))
        i += 4;
    else
        return false;
    skipBlanks();

    // Name: parts separated by ".", each bracketed or a plain identifier; the last
    // part is the procedure's name.
    for (;;) {
        std::string part;
        if (i < s.size() && s[i] == '[') {
            std::size_t close = s.find(']', i + 1);
            if (close == std::string_view::npos) return false;
            part = s.substr(i + 1, close - i - 1);
            i = close + 1;
        } else {
            std::size_t start = i;
            while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_' ||
                                    s[i] == '#' || s[i] == '@' || s[i] == '$'))
                ++i;
            if (i == start) return false;
            part = s.substr(start, i - start);
        }
        call.name = part;
        if (i < s.size() && s[i] == '.') {
            ++i;
            continue;
        }
        break;
    }

    skipBlanks();
    bool expectArg = false;
    while (i < s.size() && s[i] != ';') {
        if (i < s.size() && (s[i] == 'N' || s[i] == 'n') && i + 1 < s.size() && s[i + 1] == '\'')
            ++i;
        if (s[i] == '\'') {
            std::string text;
            ++i;
            for (;;) {
                if (i >= s.size()) return false;
                if (s[i] == '\'') {
                    if (i + 1 < s.size() && s[i + 1] == '\'') {
                        text += '\'';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                text += s[i++];
            }
            call.args.push_back(std::move(text));
        } else {
            std::size_t start = i;
            if (s[i] == '-' || s[i] == '+') ++i;
            while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
            if (i == start || !std::isdigit(static_cast<unsigned char>(s[i - 1]))) return false;
            call.args.emplace_back(s.substr(start, i - start));
        }
        expectArg = false;
        skipBlanks();
        if (i < s.size() && s[i] == ',') {
            ++i;
            expectArg = true;
            skipBlanks();
        } else {
            break;
        }
    }
    if (expectArg) return false;
    while (i < s.size() && (IsBlank(s[i]) || s[i] == ';')) ++i;
    return i == s.size();
}

// "EXEC [dbo].[Name] 'text',42" as PostgreSQL's "CALL Name('text', 42)". The routine
// lives in the database's search path, so the schema prefix goes; a name that is no
// plain identifier is no routine of ours.
bool ProcedureCallForPostgreSql(const std::string& sql, std::string& call) {
    ProcedureCall parsed;
    if (!ParseProcedureCall(sql, parsed)) return false;
    for (char c : parsed.name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_'))
            throw EDatabaseError("Could not find stored procedure '" + parsed.name + "'.");
    call = "CALL " + parsed.name + "(";
    // Every argument as a text literal: the server converts it to the parameter's type,
    // a number as well as a name.
    for (std::size_t i = 0; i < parsed.args.size(); ++i) {
        if (i) call += ", ";
        call += "'";
        for (char c : parsed.args[i]) {
            call += c;
            if (c == '\'') call += '\'';
        }
        call += "'";
    }
    call += ")";
    return true;
}

}  // namespace detail

namespace {

// A text as a PostgreSQL escape-string literal: E'...' with "\" and "'" escaped, read alike
// whatever standard_conforming_strings says.
std::string PostgreSqlLiteral(std::string_view value) {
    std::string out = "E'";
    for (char c : value) {
        if (c == '\\' || c == '\'') out += c;
        out += c;
    }
    return out + "'";
}

// The statement with each "?" outside quotes replaced by `marker(n)`, n counting from 1.
template <typename Marker>
std::string ReplaceMarkers(const std::string& sql, std::size_t count, Marker marker) {
    std::string out;
    std::size_t n = 0;
    for (std::size_t i = 0; i < sql.size(); ++i) {
        const char c = sql[i];
        if (c == '\'' || c == '"') {
            const std::size_t end = sql.find(c, i + 1);
            const std::size_t stop = end == std::string::npos ? sql.size() : end + 1;
            out.append(sql, i, stop - i);
            i = stop - 1;
        } else if (c == '?') {
            if (n >= count) throw EDatabaseError("the statement has more markers than values");
            out += marker(++n);
        } else {
            out += c;
        }
    }
    if (n != count) throw EDatabaseError("the statement has fewer markers than values");
    return out;
}

}  // namespace

std::string Connection::ServerPrepared(const std::string& sql,
                                       const std::vector<std::string>& params) {
    auto it = serverPrepared_.find(sql);
    if (it == serverPrepared_.end()) {
        // A statement that repeats with its values is prepared on the server once per
        // connection and then only executed: planning it costs more than running it.
        if (serverPrepared_.size() >= 16)
            return ReplaceMarkers(sql, params.size(),
                                  [&](std::size_t n) { return PostgreSqlLiteral(params[n - 1]); });
        const std::string name = "kavar_" + std::to_string(serverPrepared_.size() + 1);
        // The marker in two steps: GCC 12 at -O3 warns (-Wrestrict) about "$" + a temporary.
        Require().Execute("PREPARE " + name + " AS " +
                          ReplaceMarkers(sql, params.size(), [](std::size_t n) {
                              std::string marker(1, '$');
                              marker += std::to_string(n);
                              return marker;
                          }));
        it = serverPrepared_.emplace(sql, name).first;
    }
    std::string call = "EXECUTE " + it->second + "(";
    for (std::size_t i = 0; i < params.size(); ++i)
        call += (i ? ", " : "") + PostgreSqlLiteral(params[i]);
    return call + ")";
}

}  // namespace kavar::db
