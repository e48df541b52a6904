// The stand-in's accounts and sessions, kept in one SQLite file. Every statement is prepared once
// per call with its values bound, never assembled from what a client sent. Names are unique with
// ASCII letters compared without regard to case ("Pilot" and "pILOT" are one name; other letters
// compare exactly, as SQLite's NOCASE does). Sessions are kept only as the SHA-256 of their token.
// One connection serves every request thread; a mutex makes each operation whole.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "password_hash.hpp"
#include "secrets.hpp"

namespace tarnovexilium {

struct Account {
    std::int64_t id = 0;
    std::string name;  // as it was registered
    PasswordHash password;
};

// Times are seconds since the Unix epoch; a session is live while now < expires_at.
class Store {
public:
    // Opens path, creating the file (readable by its owner only) and the tables when missing.
    // Refuses a link, a file of another user or one that others may write to, and a folder where
    // others may swap the file. Fails with the reason or SQLite's text, behind the file's name.
    static Result<std::unique_ptr<Store>> open(const std::filesystem::path& path);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    Result<std::optional<Account>> find_account(std::string_view name);

    // The new account's id with its first session, or nothing when the name is taken.
    Result<std::optional<std::int64_t>> create_account(std::string_view name,
                                                       const PasswordHash& password,
                                                       const Sha256Digest& session,
                                                       std::int64_t expires_at);

    // Adds a session, and drops every session that has expired by now.
    Result<void> add_session(std::int64_t account_id, const Sha256Digest& session,
                             std::int64_t expires_at, std::int64_t now);

    // The account of a live session.
    Result<std::optional<Account>> session_account(const Sha256Digest& session, std::int64_t now);

    // Ends a session; true when it was live.
    Result<bool> end_session(const Sha256Digest& session, std::int64_t now);

    Result<void> set_password(std::int64_t account_id, const PasswordHash& password);

    // In one transaction: the new password, every session of the account ended, one new session.
    Result<void> change_password(std::int64_t account_id, const PasswordHash& password,
                                 const Sha256Digest& session, std::int64_t expires_at);

private:
    explicit Store(sqlite3* db);
    Result<void> create_schema();

    std::mutex mutex_;
    sqlite3* db_;
};

}  // namespace tarnovexilium
