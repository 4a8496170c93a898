/*
 * Keeps the archive search index and the filing records in SQLite, and answers searches from them.
 * The index is written in two ways, by replacing it with the records of a full scan or by
 * refreshing single paths after a filing; both raise the change counter in index_state, from which
 * the generation text is built. A search splits its text into words, builds one SELECT that tests
 * them either with registered C++ functions or with LIKE, and then thins out the fetched rows. The
 * filing record stores the whole result as JSON, and the checksum lookup later reads its source
 * area and checksum back out of that JSON.
 */
#include "engine/archive/database_index.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <sqlite3.h>
#include <sys/stat.h>

#include "engine/store/database_accounts.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/json_text.h"
#include "support/sqlite.h"
#include "support/text.h"
#include "support/times.h"

namespace ravlo {

namespace fs = std::filesystem;

namespace {

using OJson = nlohmann::ordered_json;

// Words after the twelfth are ignored, so they do not narrow a search. This also bounds the LIKE
// form of the query: 12 path tests, 12 times 7 field tests and the limit make at most 97 bound
// values.
constexpr std::size_t MAX_SEARCH_TERMS = 12;

// Counts a change of the index rows in the "archive_changes" state row, inside the
// writer's transaction, so that a copy of the index held elsewhere (the host's in-memory
// search) sees that it is out of date. The "archive" row keeps its own meaning.
void count_index_change(Connection& connection, const std::string& now_text) {
    // The first change creates the row with count 1 and later ones add 1. The count matters beside
    // the time because two changes with the same time text would otherwise look like one.
    connection.execute(
        "INSERT INTO index_state (name, completed_at, item_count, error) VALUES ('archive_changes', ?, 1, NULL) "
        "ON CONFLICT(name) DO UPDATE SET completed_at = excluded.completed_at, item_count = item_count + 1",
        {now_text});
}

// Shared by the search and the lookup by id. row_from reads these columns by name, so a column
// removed here must be removed there too.
constexpr const char* ROW_COLUMNS =
    "id, path, filename, customer, year, month, job_number, invoice_number, document_type, size_bytes, "
    "modified_at, accessible, indexed_at";

ArchiveIndexRow row_from(const Row& row) {
    ArchiveIndexRow out;
    out.id = row.integer("id");
    out.path = row.text("path");
    out.filename = row.text("filename");
    out.customer = row.text("customer");
    out.year = row.text("year");
    out.month = row.text("month");
    out.job_number = row.text("job_number");
    out.invoice_number = row.text("invoice_number");
    out.document_type = row.text("document_type");
    out.size_bytes = row.integer("size_bytes");
    out.modified_at = row.text("modified_at");
    out.accessible = row.integer("accessible");
    out.indexed_at = row.text("indexed_at");
    return out;
}

// A missing member gives an empty text, so callers that must tell missing from empty have to look
// at the JSON object themselves.
std::string member_text(const OJson& result, const char* key) {
    auto it = result.find(key);
    return it == result.end() ? std::string() : as_text(*it);
}

// A prepared statement for many rows (the full index replacement).
class BulkStatement {
public:
    BulkStatement(sqlite3* db, const char* sql) : db_(db) {
        int rc = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
        if (rc != SQLITE_OK) throw SqliteError(sqlite3_errmsg(db), rc);
    }
    ~BulkStatement() { sqlite3_finalize(stmt_); }
    BulkStatement(const BulkStatement&) = delete;
    BulkStatement& operator=(const BulkStatement&) = delete;

    void text(int index, const std::string& value) {
        // SQLITE_STATIC makes SQLite keep the pointer without copying the bytes. The string must
        // therefore stay alive and unchanged until run has finished; a temporary passed here would
        // be gone by then.
        check(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8));
    }
    void integer(int index, std::int64_t value) { check(sqlite3_bind_int64(stmt_, index, value)); }
    // Executes one row and makes the statement ready for the next. Only SQLITE_DONE counts as
    // success, so this suits statements that return no rows; a row skipped by OR IGNORE also ends
    // in SQLITE_DONE.
    void run() {
        int rc = sqlite3_step(stmt_);
        if (rc != SQLITE_DONE) {
            // The code and message are read before the reset, since later calls on the connection
            // can overwrite them.
            int code = sqlite3_extended_errcode(db_);
            std::string message = sqlite3_errmsg(db_);
            sqlite3_reset(stmt_);
            throw SqliteError(message, code);
        }
        sqlite3_reset(stmt_);
        // A reset alone keeps the bound values, so clearing them drops the pointers into the
        // caller's strings.
        sqlite3_clear_bindings(stmt_);
    }

private:
    void check(int rc) {
        if (rc != SQLITE_OK) throw SqliteError(sqlite3_errmsg(db_), rc);
    }
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// The search's per-row test for terms without LIKE wildcards: every term occurs in
// at least one of the seven fields, ASCII letters compared without case and every
// other byte exactly, which is what LIKE '%term%' decides for such a term. A null
// field never matches.
class TermMatcher {
public:
    // Terms are folded once here, so contains only has to fold the text side of each comparison.
    void add(const std::string& term) {
        std::string lowered = term;
        for (auto& c : lowered) c = fold(c);
        terms_.push_back(std::move(lowered));
    }
    // search_archive fills the matcher only for plain terms, so an empty one means that its SQL
    // does not call the two functions.
    bool empty() const { return terms_.empty(); }

    // Registers the two functions on this connection only, for the lifetime of the
    // matcher: ravlo_path_match(path), true when every term occurs in the path, and
    // ravlo_archive_match(customer, year, month, job_number, invoice_number, filename,
    // path), true when every term occurs in one of the fields.
    void install(sqlite3* db) {
        // SQLite keeps the bare pointer to this object as user data, so the matcher must stay
        // alive and in place while a statement that calls the functions runs. SQLITE_DETERMINISTIC
        // promises the same answer for the same arguments, so the terms must not change during a
        // query.
        int rc = sqlite3_create_function_v2(db, "ravlo_path_match", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, this,
                                            &TermMatcher::call_path, nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK) {
            rc = sqlite3_create_function_v2(db, "ravlo_archive_match", 7, SQLITE_UTF8 | SQLITE_DETERMINISTIC, this,
                                            &TermMatcher::call, nullptr, nullptr, nullptr);
        }
        if (rc != SQLITE_OK) throw SqliteError(sqlite3_errmsg(db), rc);
    }

private:
    // Works on A to Z alone and leaves the bytes of multi-byte UTF-8 characters as they are. A
    // locale-aware lowering would make the result differ from LIKE.
    static char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

    // A plain substring search that compares the rest of the term only where the first byte fits.
    // The term must already be folded. For the text "Invoice" and the term "voi", the first byte
    // fits at offset 2 and the two bytes after it complete the match.
    static bool contains(const char* text, std::size_t size, const std::string& term) {
        std::size_t m = term.size();
        // Has to come before term[0] is used as the first byte to look for; an empty term counts
        // as found everywhere.
        if (m == 0) return true;
        if (size < m) return false;
        const char first = term[0];
        for (std::size_t i = 0; i + m <= size; ++i) {
            if (fold(text[i]) != first) continue;
            std::size_t j = 1;
            while (j < m && fold(text[i + j]) == term[j]) ++j;
            if (j == m) return true;
        }
        return false;
    }

    static void call_path(sqlite3_context* context, int, sqlite3_value** argv) {
        auto* self = static_cast<TermMatcher*>(sqlite3_user_data(context));
        // The type is asked for first because sqlite3_value_text may convert the value and change
        // its type.
        const unsigned char* text =
            sqlite3_value_type(argv[0]) == SQLITE_NULL ? nullptr : sqlite3_value_text(argv[0]);
        if (!text) {
            sqlite3_result_int(context, 0);
            return;
        }
        // The byte count is taken after sqlite3_value_text, so that it is the length of the UTF-8
        // text just obtained.
        auto size = static_cast<std::size_t>(sqlite3_value_bytes(argv[0]));
        for (const auto& term : self->terms_) {
            if (!contains(reinterpret_cast<const char*>(text), size, term)) {
                sqlite3_result_int(context, 0);
                return;
            }
        }
        sqlite3_result_int(context, 1);
    }

    // Collects the fields that are not null, then looks for each term in them and stops at the
    // first term that none of them holds.
    static void call(sqlite3_context* context, int argc, sqlite3_value** argv) {
        auto* self = static_cast<TermMatcher*>(sqlite3_user_data(context));
        struct Field {
            const char* text;
            std::size_t size;
        };
        Field fields[7];
        int count = 0;
        for (int i = 0; i < argc && i < 7; ++i) {
            if (sqlite3_value_type(argv[i]) == SQLITE_NULL) continue;
            const unsigned char* text = sqlite3_value_text(argv[i]);
            if (!text) continue;
            // Usable fields are packed to the front in argument order. With job_number null, seven
            // arguments leave count at 6 and the path, the last argument, at index 5.
            fields[count++] = Field{reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_value_bytes(argv[i]))};
        }
        for (const auto& term : self->terms_) {
            bool found = false;
            // The path holds the other fields in rows written by the scan and the
            // refresh, so it is tried first.
            for (int i = count - 1; i >= 0 && !found; --i) found = contains(fields[i].text, fields[i].size, term);
            if (!found) {
                sqlite3_result_int(context, 0);
                return;
            }
        }
        sqlite3_result_int(context, 1);
    }

    std::vector<std::string> terms_;
};

// Doubles each quote inside the name, as SQL needs for quoted identifiers: a"b becomes "a""b".
// Identifiers cannot be bound as parameters, so DROP INDEX has to carry the name in its text.
std::string quoted_identifier(const std::string& name) {
    std::string quoted = "\"";
    for (char c : name) {
        quoted.push_back(c);
        if (c == '"') quoted.push_back('"');
    }
    quoted.push_back('"');
    return quoted;
}

// Case-folded, so /A/x.pdf and /a/y.pdf count as lying in one folder. The result is a key for
// comparison and not a path to open.
std::string folder_of(const std::string& path) { return casefold(fs::path(path).parent_path().string()); }

bool has_pdf_extension(const std::string& name) {
    if (name.size() < 4) return false;
    std::string tail = name.substr(name.size() - 4);
    for (auto& c : tail) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return tail == ".pdf";
}

// The relative parts of a resolved path strictly below a resolved root; nullopt outside.
std::optional<std::vector<std::string>> parts_below(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // a trailing separator of the root
        if (p == path.end() || *p != *r) return std::nullopt;
    }
    std::vector<std::string> parts;
    for (; p != path.end(); ++p) {
        if (!p->empty()) parts.push_back(p->string());
    }
    // The root itself has no parts below it and counts as outside, so a caller that gets a list
    // can rely on a last element.
    if (parts.empty()) return std::nullopt;
    return parts;
}

}  // namespace

void to_json(OJson& json, const ArchiveIndexRow& row) {
    json = OJson{{"id", row.id},
                 {"path", row.path},
                 {"filename", row.filename},
                 {"customer", row.customer},
                 {"year", row.year},
                 {"month", row.month},
                 {"job_number", row.job_number},
                 {"invoice_number", row.invoice_number},
                 {"document_type", row.document_type},
                 {"size_bytes", row.size_bytes},
                 {"modified_at", row.modified_at},
                 {"accessible", row.accessible},
                 {"indexed_at", row.indexed_at}};
}

// Absent values are written as JSON null and not left out, so all three keys are present in the
// output.
void to_json(OJson& json, const ArchiveIndexStatus& status) {
    json = OJson{{"completed_at", status.completed_at ? OJson(*status.completed_at) : OJson(nullptr)},
                 {"item_count", status.item_count},
                 {"error", status.error ? OJson(*status.error) : OJson(nullptr)}};
}

// Sorting after the case folding makes the key independent of order and case: ("Beta", "alpha")
// and ("ALPHA", "beta") both give alpha, NUL, beta. The separator keeps ("ab", "c") apart from
// ("a", "bc").
std::string similarity_pair_key(std::string_view folder_a, std::string_view folder_b) {
    std::string a = casefold(folder_a);
    std::string b = casefold(folder_b);
    if (b < a) std::swap(a, b);
    std::string key = a;
    key.push_back('\0');
    key += b;
    return key;
}

// Checks the result, inserts the row, and only then refreshes the index, so an index error caught
// below leaves the stored filing in place.
OJson record_attention_resolution(const Database& database, std::string_view username, const OJson& result) {
    if (!result.is_object()) throw InputError("The filing result must be a JSON object");
    for (const char* key : {"operation_id", "completed_at", "action", "source_path", "target_path", "destination_path",
                            "recovery_folder"}) {
        auto it = result.find(key);
        // A member that is missing or null is refused before anything is written; an empty text
        // passes this test.
        if (it == result.end() || it->is_null()) throw InputError(std::string("The filing result has no ") + key);
    }
    // Stays SQL NULL when the result has no page order, which keeps "not given" apart from an
    // empty text.
    SqlValue page_order = nullptr;
    if (auto it = result.find("page_order"); it != result.end() && !it->is_null()) page_order = as_text(*it);
    SqlValue pages_added = nullptr;
    if (auto it = result.find("pages_added"); it != result.end() && !it->is_null()) {
        auto number = whole_number(*it);
        if (!number) throw InputError("The filing result has an invalid pages_added");
        pages_added = *number;
    }
    std::int64_t id = database.run([&](Connection& connection) {
        // The named columns hold the main members, while details_json keeps the complete result.
        // completed_follow_up_checksums depends on that copy, because source_area and
        // source_checksum have no column here.
        return connection.insert(
            "INSERT INTO attention_resolutions (operation_id, occurred_at, username, action, source_path, "
            "target_path, destination_path, recovery_folder, page_order, pages_added, details_json) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {member_text(result, "operation_id"), member_text(result, "completed_at"), std::string(username),
             member_text(result, "action"), member_text(result, "source_path"), member_text(result, "target_path"),
             member_text(result, "destination_path"), member_text(result, "recovery_folder"), page_order,
             pages_added, json_text(result, JsonStyle::Sorted)});
    });

    std::vector<fs::path> refreshed;
    // archived_set_destination is not among the required members; when it is missing, member_text
    // gives an empty text and the path is skipped.
    for (const char* key : {"target_path", "destination_path", "archived_set_destination"}) {
        std::string path = member_text(result, key);
        if (!path.empty()) refreshed.emplace_back(path);
    }
    auto audit_failure = [&](const std::string& error) {
        audit(database, "archive", "Update Search Index", "failed", std::nullopt, std::nullopt, std::nullopt,
              OJson{{"error", error}});
    };
    try {
        update_archive_paths(database, refreshed);
    } catch (const SqliteError& error) {
        audit_failure(error.what());
    } catch (const std::system_error& error) {  // filesystem errors included
        audit_failure(error.what());
    } catch (const RuntimeFailure& error) {
        audit_failure(error.what());
    }

    OJson answer{{"id", id}, {"username", std::string(username)}};
    // Members are assigned by key, so a result that has its own "id" or "username" replaces the
    // value set above.
    for (auto it = result.begin(); it != result.end(); ++it) answer[it.key()] = it.value();
    return answer;
}

// Maps the source checksum to the place and time of its filing, for filings whose details name the
// waiting or follow_up area.
std::map<std::string, FiledChecksum> completed_follow_up_checksums(const Database& database) {
    auto rows = database.run([](Connection& connection) {
        // The newest row comes first because emplace below leaves an existing key alone. Turning
        // the order round would make the oldest filing win.
        return connection.query("SELECT destination_path, details_json FROM attention_resolutions ORDER BY id DESC");
    });
    std::map<std::string, FiledChecksum> checksums;
    for (const auto& row : rows) {
        OJson details;
        try {
            details = parse_json_text(row.text("details_json"));
        } catch (...) {
            // A row whose details cannot be parsed is passed over, so one bad record does not cost
            // the caller all other checksums.
            continue;
        }
        if (!details.is_object()) continue;
        std::string area = member_text(details, "source_area");
        if (area != "waiting" && area != "follow_up") continue;
        std::string checksum = member_text(details, "source_checksum");
        if (checksum.empty()) continue;
        checksums.emplace(checksum, FiledChecksum{row.text("destination_path"), member_text(details, "completed_at")});
    }
    return checksums;
}

std::set<std::string> folder_similarity_ignores(const Database& database) {
    auto rows = database.run(
        [](Connection& connection) { return connection.query("SELECT pair_key FROM folder_similarity_ignores"); });
    std::set<std::string> keys;
    for (const auto& row : rows) keys.insert(row.text("pair_key"));
    return keys;
}

// All pairs are checked and prepared before the database is used, so one invalid pair stops the
// call before any insert. Names are stored trimmed but in their given case; only the key is
// folded.
int ignore_folder_similarities(const Database& database, const std::vector<FolderPair>& pairs,
                               std::string_view username) {
    std::string now_text = utc_now_text();
    struct Prepared {
        std::string key, a, b;
    };
    std::vector<Prepared> prepared;
    for (const auto& pair : pairs) {
        std::string a = trim(pair.folder_a);
        std::string b = trim(pair.folder_b);
        if (a.empty() || b.empty() || casefold(a) == casefold(b)) throw InputError(INVALID_FOLDER_PAIR);
        prepared.push_back(Prepared{similarity_pair_key(a, b), a, b});
    }
    return database.run([&](Connection& connection) {
        int inserted = 0;
        for (const auto& pair : prepared) {
            // A pair skipped by OR IGNORE adds 0, so the sum counts newly stored pairs and not the
            // pairs given.
            inserted += connection.execute(
                "INSERT OR IGNORE INTO folder_similarity_ignores (pair_key, folder_a, folder_b, ignored_at, "
                "ignored_by) VALUES (?, ?, ?, ?, ?)",
                {pair.key, pair.a, pair.b, now_text, std::string(username)});
        }
        return inserted;
    });
}

void replace_archive_index(const Database& database, const std::vector<ArchiveRecord>& records,
                           const std::optional<std::string>& scan_started_at) {
    // A connection of its own rather than one of the pool: the larger page cache that keeps
    // the inserts from thrashing, and the helper threads that share the sorting that makes
    // the indexes again, end with it instead of staying on a pooled connection.
    Connection connection = database.connect();
    std::string now_text = utc_now_text();
    // A negative cache_size is measured in KiB, so this allows about 64 MiB of pages.
    connection.exec_script("PRAGMA cache_size = -65536");
    connection.exec_script("PRAGMA threads = 4");
    // Takes the write lock at once, so the index list read next and the replacement of the rows
    // belong to one write transaction.
    connection.begin_immediate();
    // The table's secondary indexes are dropped while the rows are replaced and made
    // again afterwards, in the same transaction: one sort per index instead of one
    // B-tree update per row and index. Their statements are read back from the schema,
    // so each comes back exactly as it was; a failure anywhere rolls all of it back.
    const auto indexes = connection.query(
        "SELECT name, sql FROM sqlite_master WHERE type = 'index' AND tbl_name = 'archive_documents' "
        "AND sql IS NOT NULL ORDER BY name");
    for (const auto& index : indexes) connection.exec_script("DROP INDEX " + quoted_identifier(index.text("name")));
    if (scan_started_at && !scan_started_at->empty()) {
        // The times are compared as text. With a scan started at 10:00, a row refreshed at 10:05
        // stays and a row stamped exactly 10:00 goes.
        connection.execute("DELETE FROM archive_documents WHERE indexed_at <= ?", {*scan_started_at});
    } else {
        connection.execute("DELETE FROM archive_documents");
    }
    // OR IGNORE lets a row that survived the delete win over the scan record with the same path.
    BulkStatement insert(connection.handle(),
                         "INSERT OR IGNORE INTO archive_documents (path, filename, customer, year, month, "
                         "job_number, invoice_number, document_type, size_bytes, modified_at, accessible, "
                         "indexed_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    // The texts are bound without a copy; records and now_text both outlive each run, as the
    // statement requires. The numbers are the positions of the columns in the INSERT above,
    // counted from 1.
    for (const auto& record : records) {
        insert.text(1, record.path);
        insert.text(2, record.filename);
        insert.text(3, record.customer);
        insert.text(4, record.year);
        insert.text(5, record.month);
        insert.text(6, record.job_number);
        insert.text(7, record.invoice_number);
        insert.text(8, record.document_type);
        insert.integer(9, record.size_bytes);
        insert.text(10, record.modified_at);
        insert.integer(11, record.accessible ? 1 : 0);
        insert.text(12, now_text);
        insert.run();
    }
    for (const auto& index : indexes) connection.exec_script(index.text("sql"));
    // The whole replacement counts as one change, however many rows it writes.
    count_index_change(connection, now_text);
    // item_count is the number of scanned records, including those that OR IGNORE passed over, and
    // a path refresh does not alter it. A success also clears an earlier error.
    connection.execute(
        "INSERT INTO index_state (name, completed_at, item_count, error) VALUES ('archive', ?, ?, NULL) "
        "ON CONFLICT(name) DO UPDATE SET completed_at = excluded.completed_at, item_count = excluded.item_count, "
        "error = NULL",
        {now_text, static_cast<std::int64_t>(records.size())});
    connection.commit();  // a failure before this rolls everything back when the connection closes
}

ArchiveIndexStatus archive_index_status(const Database& database) {
    auto row = database.run([](Connection& connection) {
        return connection.query_one("SELECT completed_at, item_count, error FROM index_state WHERE name = 'archive'");
    });
    ArchiveIndexStatus status;
    // With no "archive" row yet, the defaults stand: no completion time, a count of 0 and no
    // error.
    if (!row) return status;
    status.completed_at = row->optional_text("completed_at");
    status.item_count = row->integer("item_count");
    status.error = row->optional_text("error");
    return status;
}

// Without any words the query has no WHERE clause and returns the newest rows up to the limit.
std::vector<ArchiveIndexRow> search_archive(const Database& database, std::string_view text,
                                            std::optional<std::size_t> limit) {
    const std::vector<std::string> terms = archive_search_terms(text);
    // SQLite reads a negative LIMIT as no limit. The cap keeps a huge size from turning negative
    // in the cast and so lifting the limit by accident.
    std::int64_t row_limit =
        limit ? static_cast<std::int64_t>(std::min<std::size_t>(*limit, INT64_MAX)) : std::int64_t{-1};
    // Rows equal in time and path (letter case aside) come in the order of their ids, the
    // order in which the newest-first index holds them.
    constexpr const char* ORDER = " ORDER BY modified_at DESC, path COLLATE NOCASE ASC, id ASC LIMIT ?";
    // Decided for the whole query: a single word with "%" or "_" sends all words through LIKE.
    // There "a_c" also finds "abc", as no ESCAPE is given.
    const bool wildcards = has_like_wildcards(terms);

    std::string sql = std::string("SELECT ") + ROW_COLUMNS + " FROM archive_documents";
    std::vector<SqlValue> params;
    TermMatcher matcher;
    if (!terms.empty() && !wildcards) {
        // Plain terms: a matcher that compares like LIKE does (ASCII letters without
        // case, every other byte exactly). Every searched field of a row is a part of
        // its path (the customer, year and month folders, the file name, and the job
        // and invoice numbers inside it), so a row whose path lacks a term cannot match.
        // That test reads only the path, which the newest-first index holds: the walk
        // through that index in the wanted order tests each path there, reads the table
        // row only for the few candidates, and stops at the limit.
        for (const auto& term : terms) matcher.add(term);
        sql += " WHERE ravlo_path_match(path) AND ravlo_archive_match(customer, year, month, job_number, "
               "invoice_number, filename, path)";
    } else {
        static constexpr const char* FIELDS[] = {"customer", "year", "month", "job_number", "invoice_number",
                                                 "filename", "path"};
        // The same path test first, for the same reason (a field that matches a pattern
        // with wildcards inside is a part of the path, so the path matches it too).
        for (std::size_t i = 0; i < terms.size(); ++i) {
            // Values are bound by position, so the path patterns of all terms must be added before
            // the field patterns. For two terms that is 2, then 14, then the limit, 17 values in
            // all.
            sql += i == 0 ? " WHERE path LIKE ?" : " AND path LIKE ?";
            params.emplace_back("%" + terms[i] + "%");
        }
        for (std::size_t i = 0; i < terms.size(); ++i) {
            // Can begin with AND because the loop above has already written WHERE whenever there
            // is at least one term. The brackets keep the ORs of one term from mixing with the
            // ANDs between terms.
            sql += " AND (";
            for (std::size_t f = 0; f < std::size(FIELDS); ++f) {
                if (f > 0) sql += " OR ";
                sql += FIELDS[f];
                sql += " LIKE ?";
                params.emplace_back("%" + terms[i] + "%");
            }
            sql += ")";
        }
    }
    sql += ORDER;
    params.emplace_back(row_limit);
    auto rows = database.run([&](Connection& connection) {
        // The functions belong to a connection, so they are registered on the very one that runs
        // the query, and before it is prepared; otherwise SQLite would not know their names.
        if (!matcher.empty()) matcher.install(connection.handle());
        return connection.query(sql, params);
    });

    std::vector<ArchiveIndexRow> fetched;
    fetched.reserve(rows.size());
    for (const auto& row : rows) fetched.push_back(row_from(row));
    // Runs after the limit was applied, so fewer rows than the limit can come back even when more
    // would match. A set that was not fetched hides nothing.
    drop_supplements_beside_archived_sets(fetched);
    return fetched;
}

std::vector<std::string> archive_search_terms(std::string_view text) {
    std::vector<std::string> terms = split_words(trim(text));
    if (terms.size() > MAX_SEARCH_TERMS) terms.resize(MAX_SEARCH_TERMS);
    return terms;
}

bool has_like_wildcards(const std::vector<std::string>& terms) {
    return std::any_of(terms.begin(), terms.end(),
                       [](const std::string& term) { return term.find_first_of("%_") != std::string::npos; });
}

// Works in two passes, because a set can stand after the rows it hides. For a folder with one
// archived set and two other files, only the set stays; several sets in one folder all stay.
void drop_supplements_beside_archived_sets(std::vector<ArchiveIndexRow>& rows) {
    std::set<std::string> archived_folders;
    for (const auto& row : rows) {
        if (row.document_type == DOCUMENT_TYPE_ARCHIVED_SET) archived_folders.insert(folder_of(row.path));
    }
    if (archived_folders.empty()) return;
    std::erase_if(rows, [&](const ArchiveIndexRow& row) {
        return row.document_type != DOCUMENT_TYPE_ARCHIVED_SET && archived_folders.count(folder_of(row.path)) != 0;
    });
}

// Reads through the caller's connection, so it sees what that connection sees, including its open
// transaction.
std::vector<ArchiveIndexRow> archive_index_rows(Connection& connection, const std::vector<std::int64_t>& ids) {
    // Limits the number of bound values in one statement: 1200 ids are read in three queries of
    // 500, 500 and 200. An empty list runs no query.
    constexpr std::size_t CHUNK = 500;
    std::map<std::int64_t, ArchiveIndexRow> found;
    for (std::size_t start = 0; start < ids.size(); start += CHUNK) {
        const std::size_t end = std::min(ids.size(), start + CHUNK);
        std::string sql = std::string("SELECT ") + ROW_COLUMNS + " FROM archive_documents WHERE id IN (";
        std::vector<SqlValue> params;
        for (std::size_t i = start; i < end; ++i) {
            sql += i == start ? "?" : ", ?";
            params.emplace_back(ids[i]);
        }
        sql += ")";
        for (const auto& row : connection.query(sql, params)) {
            ArchiveIndexRow read = row_from(row);
            const std::int64_t id = read.id;
            found.emplace(id, std::move(read));
        }
    }
    std::vector<ArchiveIndexRow> rows;
    rows.reserve(ids.size());
    // IN returns rows in no promised order, so the wanted order is restored by walking the ids and
    // looking each up in the map.
    for (std::int64_t id : ids) {
        auto it = found.find(id);
        if (it != found.end()) rows.push_back(it->second);
    }
    return rows;
}

std::string archive_index_generation(Connection& connection) {
    // The fixed order by name keeps the text equal while nothing changes. With 40 scanned records
    // and 7 counted changes it has the form archive=time/40;archive_changes=time/7; and without
    // state rows it is empty.
    const auto rows = connection.query(
        "SELECT name, completed_at, item_count FROM index_state WHERE name IN ('archive', 'archive_changes') "
        "ORDER BY name");
    std::string generation;
    for (const auto& row : rows)
        generation += row.text("name") + "=" + row.text("completed_at") + "/" + row.text("item_count") + ";";
    return generation;
}

void update_archive_paths(const Database& database, const std::vector<fs::path>& paths) {
    auto setting = database.run([](Connection& connection) {
        return connection.query_one("SELECT value FROM settings WHERE key = 'sorted_path'");
    });
    std::string sorted = setting ? trim(setting->text("value")) : std::string();
    if (sorted.empty()) return;
    // Root and given paths are made absolute and resolved in the same way, so that the comparison
    // by components works for different spellings of one place.
    fs::path root = resolve_path(fs::absolute(fs::path(sorted)));

    database.run([&](Connection& connection) {
        int changes = 0;
        for (const auto& given : paths) {
            if (given.empty()) continue;
            fs::path resolved = resolve_path(fs::absolute(given));
            auto parts = parts_below(resolved, root);
            if (!parts) continue;
            // The row's path is built from the text of the setting and not from the resolved root.
            // If the setting is /arch, a link to /mnt/x, then /mnt/x/C/f.pdf is stored as
            // /arch/C/f.pdf; using the resolved form would create a second row for the same file.
            fs::path key(sorted);
            for (const auto& part : *parts) key /= part;
            const std::string& filename = parts->back();
            if (!has_pdf_extension(filename)) continue;
            struct stat st {};
            bool exists = ::stat(resolved.c_str(), &st) == 0;
            // Only "no such file" and "not a directory" count as missing. Any other error, such as
            // denied access, says nothing about whether the file exists, so the row must not be
            // deleted for it.
            if (!exists && errno != ENOENT && errno != ENOTDIR) {
                throw std::filesystem::filesystem_error("Could not read the archived file", resolved,
                                                        std::error_code(errno, std::generic_category()));
            }
            // No PDF there (a folder named like one is no document either, as in the scan).
            if (!exists || S_ISDIR(st.st_mode)) {
                // A path that had no row adds nothing to changes, so the generation text stays the
                // same.
                changes += connection.execute("DELETE FROM archive_documents WHERE path = ?", {key.string()});
                continue;
            }
            // Drops the file name and keeps the folders: C, 2023, 05, f.pdf leaves C, 2023, 05.
            // Taking one off the end is valid because parts_below does not return an empty list; a
            // file directly in the root gives no folders.
            std::vector<std::string> folders(parts->begin(), parts->end() - 1);
            ArchiveRecord record = archive_record(key, folders, static_cast<std::int64_t>(st.st_size),
                                                  iso_utc(from_timespec(st.st_mtim)));
            // The update keeps the row's id, which a delete and insert would change. The fresh
            // indexed_at is what lets the row outlast a full scan that started earlier.
            changes += connection.execute(
                "INSERT INTO archive_documents (path, filename, customer, year, month, job_number, invoice_number, "
                "document_type, size_bytes, modified_at, accessible, indexed_at) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, ?) ON CONFLICT(path) DO UPDATE SET "
                "filename = excluded.filename, customer = excluded.customer, year = excluded.year, "
                "month = excluded.month, job_number = excluded.job_number, invoice_number = excluded.invoice_number, "
                "document_type = excluded.document_type, size_bytes = excluded.size_bytes, "
                "modified_at = excluded.modified_at, accessible = 1, indexed_at = excluded.indexed_at",
                {record.path, record.filename, record.customer, record.year, record.month, record.job_number,
                 record.invoice_number, record.document_type, record.size_bytes, record.modified_at,
                 utc_now_text()});
        }
        // One count covers all paths of the call, and it is written through the same connection as
        // the row changes.
        if (changes > 0) count_index_change(connection, utc_now_text());
    });
}

}  // namespace ravlo
