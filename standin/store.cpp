/*
 * Keeps accounts and their login sessions in one SQLite database. Opening runs in a fixed order:
 * the file is checked or created, SQLite opens it, and the schema is made or recognised before the
 * store is handed out. After that each public method locks the store's mutex, prepares a
 * Statement, binds its values and steps it. Changes made of several statements go through
 * in_transaction; the helpers in the unnamed namespaces take no lock, so their callers must
 * already hold it.
 */
#include "store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <utility>
#include <vector>

namespace tarnovexilium {
namespace {

// One prepared statement, finalised when it goes away.
class Statement {
public:
    // SQLite compiles only the first statement of the text, so each string passed here holds one.
    // On failure the handle stays null and there is nothing to finalise.
    static Result<Statement> prepare(sqlite3* db, const char* sql) {
        sqlite3_stmt* stmt = nullptr;
        if (::sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK)
            return fail(::sqlite3_errmsg(db));
        return Statement(db, stmt);
    }
    // The moved-from object keeps a null handle, which sqlite3_finalize ignores, so the statement
    // is finalised once.
    Statement(Statement&& other) noexcept
        : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}
    Statement& operator=(Statement&&) = delete;
    ~Statement() { ::sqlite3_finalize(stmt_); }

    // Binding fails only on a wrong index or out of memory; step() then reports the error.
    Statement& bind(int index, std::int64_t value) {
        (void)::sqlite3_bind_int64(stmt_, index, value);
        return *this;
    }
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's text need not
    // outlive it.
    Statement& bind(int index, std::string_view text) {
        (void)::sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                                    SQLITE_UTF8);
        return *this;
    }
    // A null data pointer binds SQL NULL, not an empty blob, and a NOT NULL column then refuses
    // the row when the statement is stepped.
    Statement& bind(int index, std::span<const unsigned char> blob) {
        (void)::sqlite3_bind_blob64(stmt_, index, blob.data(), blob.size(), SQLITE_TRANSIENT);
        return *this;
    }

    // True when a row is ready, false when the statement has finished.
    Result<bool> step() {
        const int code = ::sqlite3_step(stmt_);
        if (code == SQLITE_ROW) return true;
        if (code == SQLITE_DONE) return false;
        // The message belongs to the connection and describes its latest call, so it is read at
        // once; the store's mutex keeps another thread's call from replacing it.
        return fail(::sqlite3_errmsg(db_));
    }
    // Takes a single step, which is enough for a statement that returns no rows. A row, if one
    // comes, counts as success and is ignored.
    Result<void> run() {
        auto stepped = step();
        if (!stepped) return std::unexpected(stepped.error());
        return {};
    }

    std::int64_t integer(int column) const { return ::sqlite3_column_int64(stmt_, column); }
    std::string text(int column) const {
        // The text is fetched before its size because fetching may convert the value to UTF-8, and
        // the size must be that of the converted form. The pointer lasts only until the next step,
        // hence the copy.
        const auto* data = ::sqlite3_column_text(stmt_, column);
        const int size = ::sqlite3_column_bytes(stmt_, column);
        if (data == nullptr) return {};
        return std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
    }
    std::vector<unsigned char> blob(int column) const {
        const auto* data = static_cast<const unsigned char*>(::sqlite3_column_blob(stmt_, column));
        const int size = ::sqlite3_column_bytes(stmt_, column);
        // SQLite gives a null pointer for a zero-length blob as well as for NULL; both become an
        // empty vector.
        if (data == nullptr) return {};
        return {data, data + size};
    }

private:
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    sqlite3* db_;
    sqlite3_stmt* stmt_;
};

Result<void> execute(sqlite3* db, const char* sql) {
    auto statement = Statement::prepare(db, sql);
    if (!statement) return std::unexpected(statement.error());
    return statement->run();
}

// BEGIN IMMEDIATE ... COMMIT around work; anything that fails rolls the whole of it back.
template <class Work>
Result<void> in_transaction(sqlite3* db, Work&& work) {
    // IMMEDIATE takes the write lock at the start, so waiting for another process happens here and
    // not halfway through the work.
    if (auto begun = execute(db, "BEGIN IMMEDIATE"); !begun) return begun;
    // Statements made inside work are locals of it, so they are finalised before COMMIT runs.
    Result<void> done = work();
    if (done) done = execute(db, "COMMIT");
    // A failed COMMIT can leave the transaction open, so it is rolled back too. The result of
    // ROLLBACK is dropped so that the caller gets the first error.
    if (!done) (void)execute(db, "ROLLBACK");
    return done;
}

// Reads a row of the account queries, whose columns are: id, name, hash_scheme, scrypt_n,
// scrypt_r, scrypt_p, salt, password_hash.
Account account_from_row(const Statement& row) {
    // Columns are read by position: the SELECT lists in find_account and session_account must keep
    // this order, as a swap would still compile.
    Account account;
    account.id = row.integer(0);
    account.name = row.text(1);
    account.password.scheme = row.text(2);
    // A negative value from a damaged file becomes a huge one, which verification refuses.
    account.password.params = {static_cast<std::uint64_t>(row.integer(3)),
                               static_cast<std::uint64_t>(row.integer(4)),
                               static_cast<std::uint64_t>(row.integer(5))};
    account.password.salt = row.blob(6);
    account.password.digest = row.blob(7);
    return account;
}

// Tells three outcomes apart: an error, no matching row (an empty optional), and an account. Only
// the first row is read, which suffices because both queries look up a unique column.
Result<std::optional<Account>> single_account(Statement& query) {
    auto row = query.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<Account>();
    return std::optional<Account>(account_from_row(query));
}

// SQLite integers are signed, so a value above 2^63 - 1 is stored as negative; the cast in
// account_from_row restores it. For example 2^64 - 1 is stored as -1 and read back as 2^64 - 1.
std::int64_t stored_integer(std::uint64_t value) { return static_cast<std::int64_t>(value); }

// Meant to run inside the caller's transaction: a digest already stored breaks the primary key and
// an unknown account breaks the foreign key, and either error then undoes the caller's earlier
// steps.
Result<void> insert_session(sqlite3* db, std::int64_t account_id, const Sha256Digest& session,
                            std::int64_t expires_at) {
    auto insert = Statement::prepare(
        db, "INSERT INTO sessions (token_hash, account_id, expires_at) VALUES (?1, ?2, ?3)");
    if (!insert) return std::unexpected(insert.error());
    return insert->bind(1, session).bind(2, account_id).bind(3, expires_at).run();
}

// An id without a row changes nothing and still counts as success, since the number of changed
// rows is not looked at.
Result<void> write_password(sqlite3* db, std::int64_t account_id, const PasswordHash& password) {
    auto update = Statement::prepare(
        db,
        "UPDATE accounts SET hash_scheme = ?1, scrypt_n = ?2, scrypt_r = ?3, scrypt_p = ?4, "
        "salt = ?5, password_hash = ?6 WHERE id = ?7");
    if (!update) return std::unexpected(update.error());
    return update->bind(1, password.scheme)
        .bind(2, stored_integer(password.params.n))
        .bind(3, stored_integer(password.params.r))
        .bind(4, stored_integer(password.params.p))
        .bind(5, password.salt)
        .bind(6, password.digest)
        .bind(7, account_id)
        .run();
}

}  // namespace

Store::Store(sqlite3* db) : db_(db) {}

// A failed open may leave a null handle, which sqlite3_close_v2 accepts.
Store::~Store() { ::sqlite3_close_v2(db_); }

namespace {

// A descriptor closed when it goes away.
class UniqueFd {
public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    explicit operator bool() const { return fd_ >= 0; }
    int get() const { return fd_; }

private:
    int fd_;
};

// The database's own file, checked before SQLite gets its name: the accounts' password hashes
// live there, so a file someone else planted, owns or may write to is never taken over. Returns
// the path SQLite is to open (through no link), or why not.
Result<std::filesystem::path> claim_database_file(const std::filesystem::path& path) {
    // A bare file name has no parent path, so the current folder is used. A folder that does not
    // exist is an error; none is created here.
    std::error_code error;
    // Links above the file are the player's business (a home folder may be one); the name SQLite
    // gets has none, and SQLite is told to refuse one that appears there later.
    const auto folder = std::filesystem::canonical(
        path.has_parent_path() ? path.parent_path() : std::filesystem::path("."), error);
    if (error) return fail(error.message());
    // The descriptor pins the folder: the ownership check and the openat below concern the same
    // directory even if its path is renamed in between.
    const UniqueFd folder_fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder_fd) return fail(system_error_text(errno));
    struct stat facts {};
    if (::fstat(folder_fd.get(), &facts) != 0) return fail(system_error_text(errno));
    // Whoever may rename entries in the folder could swap the file after these checks.
    const uid_t me = ::geteuid();
    // The folder must belong to this user or root. One writable by everyone passes only with the
    // sticky bit, which stops users from renaming each other's files: mode 1777 is accepted, 0777
    // is not.
    if ((facts.st_uid != me && facts.st_uid != 0) ||
        ((facts.st_mode & S_IWOTH) != 0 && (facts.st_mode & S_ISVTX) == 0))
        return fail("its folder may be changed by other users");

    const std::string name = path.filename().string();
    // Without O_EXCL an existing database is opened as it is, and 0600 applies only to a file
    // created now. O_NONBLOCK keeps a FIFO of that name from blocking the call before the type
    // check refuses it.
    const UniqueFd file(::openat(folder_fd.get(), name.c_str(),
                                 O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!file) {
        // Saved first, because the fstatat below may overwrite errno. That second look only picks
        // a clearer message; the open has already failed.
        const int err = errno;
        struct stat link {};
        if (err == ELOOP &&
            ::fstatat(folder_fd.get(), name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(link.st_mode))
            return fail("it is a symbolic link");
        return fail(system_error_text(err));
    }
    // The checks read the opened descriptor, not the name, so they describe the very file that was
    // opened or created.
    if (::fstat(file.get(), &facts) != 0) return fail(system_error_text(errno));
    if (!S_ISREG(facts.st_mode)) return fail("it is not a regular file");
    if (facts.st_uid != me) return fail("it belongs to another user");
    // New databases are made 0600 above, so only a file made some other way can be writable by
    // others; a shared group may not write to it either.
    if ((facts.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return fail("other users may write to it (remove their write permission)");
    // Both descriptors close on return, before SQLite opens the file. Closing one later would drop
    // the POSIX locks SQLite holds, since these go when the process closes any descriptor of the
    // file.
    return folder / name;
}

}  // namespace

Result<std::unique_ptr<Store>> Store::open(const std::filesystem::path& path) {
    const auto failed = [&](const std::string& why) {
        return fail("Cannot open the account database " + path.string() + ": " + why);
    };
    // The file is created here, before SQLite sees it, so that a new database is readable by its
    // owner only; SQLite gives its journal the same permissions.
    auto claimed = claim_database_file(path);
    if (!claimed) return failed(claimed.error().message);

    sqlite3* db = nullptr;
    // SQLite opens its files close-on-exec. The connection is serialised by Store's own mutex.
    const int opened = ::sqlite3_open_v2(
        claimed->c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
        nullptr);
    // The store takes the handle before the result is checked, because SQLite usually returns one
    // even on failure and it must still be closed. The error text is read while the store is
    // alive.
    std::unique_ptr<Store> store(new Store(db));
    if (opened != SQLITE_OK)
        return failed(db != nullptr ? ::sqlite3_errmsg(db) : ::sqlite3_errstr(opened));
    (void)::sqlite3_busy_timeout(db, 5000);
    // No lock is needed here, as no other thread can have the store yet. The busy timeout is set
    // beforehand so that the schema transaction waits up to five seconds for another process.
    if (auto made = store->create_schema(); !made) return failed(made.error().message);
    return store;
}

Result<void> Store::create_schema() {
    // Deleted rows (old password hashes, ended sessions) are overwritten, not left in free pages.
    for (const char* pragma : {"PRAGMA foreign_keys = ON", "PRAGMA secure_delete = ON"})
        if (auto set = execute(db_, pragma); !set) return set;

    auto version_query = Statement::prepare(db_, "PRAGMA user_version");
    if (!version_query) return std::unexpected(version_query.error());
    auto row = version_query->step();
    if (!row) return std::unexpected(row.error());
    // A new, empty file reports version 0, which leads to creating the tables; 1 means they are
    // there, and any other number is refused untouched.
    const std::int64_t version = *row ? version_query->integer(0) : 0;
    if (version == 1) return {};
    if (version != 0) return fail("it was made by a newer version of the game");

    // The version is written last and in the same transaction as the tables, so an interrupted
    // setup leaves version 0 and no tables, and the next open starts over.
    return in_transaction(db_, [&]() -> Result<void> {
        for (const char* sql : {
                 "CREATE TABLE accounts ("
                 " id INTEGER PRIMARY KEY,"
                 " name TEXT NOT NULL UNIQUE COLLATE NOCASE,"
                 " hash_scheme TEXT NOT NULL,"
                 " scrypt_n INTEGER NOT NULL,"
                 " scrypt_r INTEGER NOT NULL,"
                 " scrypt_p INTEGER NOT NULL,"
                 " salt BLOB NOT NULL,"
                 " password_hash BLOB NOT NULL,"
                 " created_at INTEGER NOT NULL DEFAULT (unixepoch()))",
                 "CREATE TABLE sessions ("
                 " token_hash BLOB PRIMARY KEY,"
                 " account_id INTEGER NOT NULL REFERENCES accounts (id) ON DELETE CASCADE,"
                 " expires_at INTEGER NOT NULL)",
                 "CREATE INDEX sessions_by_account ON sessions (account_id)",
                 "PRAGMA user_version = 1",
             })
            if (auto done = execute(db_, sql); !done) return done;
        return {};
    });
}

// The name column is NOCASE, so the lookup ignores the case of ASCII letters: "Alice" finds
// "alice". The name returned is the one stored.
Result<std::optional<Account>> Store::find_account(std::string_view name) {
    std::lock_guard lock(mutex_);
    auto query = Statement::prepare(
        db_,
        "SELECT id, name, hash_scheme, scrypt_n, scrypt_r, scrypt_p, salt, password_hash "
        "FROM accounts WHERE name = ?1");
    if (!query) return std::unexpected(query.error());
    query->bind(1, name);
    return single_account(*query);
}

// Creates the account together with its first session, or neither. An empty optional means the
// name is taken, ignoring ASCII case; an error means the database failed.
Result<std::optional<std::int64_t>> Store::create_account(std::string_view name,
                                                          const PasswordHash& password,
                                                          const Sha256Digest& session,
                                                          std::int64_t expires_at) {
    std::lock_guard lock(mutex_);
    std::optional<std::int64_t> id;
    auto done = in_transaction(db_, [&]() -> Result<void> {
        auto insert = Statement::prepare(
            db_,
            "INSERT INTO accounts (name, hash_scheme, scrypt_n, scrypt_r, scrypt_p, salt, "
            "password_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
            "ON CONFLICT (name) DO NOTHING");
        if (!insert) return std::unexpected(insert.error());
        auto inserted = insert->bind(1, name)
                            .bind(2, password.scheme)
                            .bind(3, stored_integer(password.params.n))
                            .bind(4, stored_integer(password.params.r))
                            .bind(5, stored_integer(password.params.p))
                            .bind(6, password.salt)
                            .bind(7, password.digest)
                            .run();
        if (!inserted) return inserted;
        // Only a conflict on the name is skipped silently; other violations are still errors.
        // Checking the count comes first because last_insert_rowid would otherwise give the id of
        // some earlier insert.
        if (::sqlite3_changes(db_) == 0) return {};  // the name is taken
        id = ::sqlite3_last_insert_rowid(db_);
        // If this fails, the new account is rolled back and the id set above is discarded with the
        // error.
        return insert_session(db_, *id, session, expires_at);
    });
    if (!done) return std::unexpected(done.error());
    return id;
}

// Also clears out the expired sessions of all accounts, so the table does not gather dead rows as
// long as logins continue.
Result<void> Store::add_session(std::int64_t account_id, const Sha256Digest& session,
                                std::int64_t expires_at, std::int64_t now) {
    std::lock_guard lock(mutex_);
    return in_transaction(db_, [&]() -> Result<void> {
        auto expired = Statement::prepare(db_, "DELETE FROM sessions WHERE expires_at <= ?1");
        if (!expired) return std::unexpected(expired.error());
        if (auto dropped = expired->bind(1, now).run(); !dropped) return dropped;
        return insert_session(db_, account_id, session, expires_at);
    });
}

// A session ends at the very second it expires: with expires_at 1000 it is found at 999 but not at
// 1000, matching the <= in add_session. An expired row is passed over here, not deleted.
Result<std::optional<Account>> Store::session_account(const Sha256Digest& session,
                                                      std::int64_t now) {
    std::lock_guard lock(mutex_);
    auto query = Statement::prepare(
        db_,
        "SELECT accounts.id, name, hash_scheme, scrypt_n, scrypt_r, scrypt_p, salt, password_hash "
        "FROM sessions JOIN accounts ON accounts.id = sessions.account_id "
        "WHERE token_hash = ?1 AND expires_at > ?2");
    if (!query) return std::unexpected(query.error());
    query->bind(1, session).bind(2, now);
    return single_account(*query);
}

// Deletes the session whether or not it has expired, and returns true only if it was still live.
// An unknown digest yields no row and so false.
Result<bool> Store::end_session(const Sha256Digest& session, std::int64_t now) {
    std::lock_guard lock(mutex_);
    auto query = Statement::prepare(
        db_, "DELETE FROM sessions WHERE token_hash = ?1 RETURNING expires_at > ?2");
    if (!query) return std::unexpected(query.error());
    query->bind(1, session).bind(2, now);
    auto row = query->step();
    if (!row) return std::unexpected(row.error());
    // The column must be read before the statement is stepped again, as its value belongs to the
    // current row.
    const bool live = *row && query->integer(0) != 0;
    // RETURNING makes the delete happen as the statement runs to its end.
    if (*row)
        if (auto finished = query->run(); !finished) return std::unexpected(finished.error());
    return live;
}

// Leaves the account's sessions alone, unlike change_password. A single UPDATE is atomic by
// itself, so no explicit transaction is opened.
Result<void> Store::set_password(std::int64_t account_id, const PasswordHash& password) {
    std::lock_guard lock(mutex_);
    return write_password(db_, account_id, password);
}

// Replaces the password, ends every session of the account and starts the given one, all or
// nothing: a failure midway keeps the old password and the old sessions.
Result<void> Store::change_password(std::int64_t account_id, const PasswordHash& password,
                                    const Sha256Digest& session, std::int64_t expires_at) {
    std::lock_guard lock(mutex_);
    return in_transaction(db_, [&]() -> Result<void> {
        if (auto written = write_password(db_, account_id, password); !written) return written;
        auto ended = Statement::prepare(db_, "DELETE FROM sessions WHERE account_id = ?1");
        if (!ended) return std::unexpected(ended.error());
        if (auto done = ended->bind(1, account_id).run(); !done) return done;
        // Must follow the DELETE, which would otherwise remove the new session as well.
        return insert_session(db_, account_id, session, expires_at);
    });
}

}  // namespace tarnovexilium
