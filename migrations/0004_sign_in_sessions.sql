-- Server-side sign-in sessions: each sign-in gets a row, found by the SHA-256 of the random id
-- its cookie carries. Sign-out, a password change, disabling the user, "sign out everywhere",
-- and the idle and absolute lifetimes end a session by deleting its row, so a copied cookie
-- stops working with it.
CREATE TABLE user_sessions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id INTEGER NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    token_hash VARCHAR(64) NOT NULL UNIQUE,
    remote_addr VARCHAR(64) NOT NULL DEFAULT '',
    user_agent VARCHAR(255) NOT NULL DEFAULT '',
    created_at DATETIME NOT NULL DEFAULT (datetime('now', 'localtime')),
    last_seen_at DATETIME NOT NULL DEFAULT (datetime('now', 'localtime'))
);
CREATE INDEX ix_user_sessions_user_id ON user_sessions (user_id);

-- Editor sessions holding uncommitted changes right now, one row per tab. The rows of a process
-- that ended without committing or rolling back (a crash, kill -9, a restart) are found at the
-- next start, and each gets its "ROLLBACK (server restarted)" audit row.
CREATE TABLE held_sessions (
    session_key VARCHAR(100) NOT NULL PRIMARY KEY,
    user_id INTEGER NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    connection_id INTEGER REFERENCES connections (id) ON DELETE SET NULL,
    connection_name VARCHAR(80) NOT NULL DEFAULT '',
    "database" VARCHAR(120) NOT NULL DEFAULT '',
    since DATETIME NOT NULL DEFAULT (datetime('now', 'localtime'))
);
