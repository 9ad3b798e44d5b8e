-- The internal store: nine tables. Times are local wall-clock text "YYYY-MM-DD HH:MM:SS".
CREATE TABLE users (
    id INTEGER PRIMARY KEY,
    username VARCHAR(64) NOT NULL UNIQUE,
    full_name VARCHAR(120) NOT NULL DEFAULT '',
    password_hash VARCHAR(255) NOT NULL,
    is_admin BOOLEAN NOT NULL DEFAULT 0,
    is_system BOOLEAN NOT NULL DEFAULT 0,
    active BOOLEAN NOT NULL DEFAULT 1,
    created_at DATETIME NOT NULL DEFAULT (datetime('now', 'localtime')),
    last_login_at DATETIME
);

CREATE TABLE connections (
    id INTEGER PRIMARY KEY,
    name VARCHAR(80) NOT NULL UNIQUE,
    engine VARCHAR(20) NOT NULL,
    host VARCHAR(255) NOT NULL,
    port INTEGER NOT NULL,
    username VARCHAR(120) NOT NULL,
    password_enc TEXT,
    default_db VARCHAR(120) NOT NULL DEFAULT '',
    environment VARCHAR(20) NOT NULL DEFAULT 'produksi',
    note VARCHAR(255) NOT NULL DEFAULT '',
    created_at DATETIME NOT NULL DEFAULT (datetime('now', 'localtime'))
);

CREATE TABLE query_logs (
    id INTEGER PRIMARY KEY,
    user_id INTEGER NOT NULL REFERENCES users (id),
    connection_id INTEGER REFERENCES connections (id) ON DELETE SET NULL,
    connection_name VARCHAR(80) NOT NULL DEFAULT '',
    "database" VARCHAR(120) NOT NULL DEFAULT '',
    sql TEXT NOT NULL,
    kind VARCHAR(10) NOT NULL,
    status VARCHAR(20) NOT NULL,
    "rows" INTEGER,
    duration_ms INTEGER,
    error TEXT,
    created_at DATETIME NOT NULL DEFAULT (datetime('now', 'localtime'))
);
CREATE INDEX ix_query_logs_user_id ON query_logs (user_id);
CREATE INDEX ix_query_logs_connection_id ON query_logs (connection_id);
CREATE INDEX ix_query_logs_created_at ON query_logs (created_at);

CREATE TABLE saved_queries (
    id INTEGER PRIMARY KEY,
    user_id INTEGER NOT NULL REFERENCES users (id),
    name VARCHAR(120) NOT NULL,
    sql TEXT NOT NULL,
    shared BOOLEAN NOT NULL DEFAULT 1,
    created_at DATETIME NOT NULL DEFAULT (datetime('now', 'localtime')),
    updated_at DATETIME NOT NULL DEFAULT (datetime('now', 'localtime'))
);

CREATE TABLE settings (
    "key" VARCHAR(64) NOT NULL PRIMARY KEY,
    value TEXT
);

CREATE TABLE agents (
    id INTEGER PRIMARY KEY,
    name VARCHAR(80) NOT NULL,
    pair_code VARCHAR(16) UNIQUE,
    pair_expires_at DATETIME,
    token_hash VARCHAR(64) UNIQUE,
    paired_at DATETIME,
    last_seen_at DATETIME,
    hostname VARCHAR(120) NOT NULL DEFAULT '',
    version VARCHAR(20) NOT NULL DEFAULT '',
    folder VARCHAR(500) NOT NULL DEFAULT '',
    inventory JSON NOT NULL DEFAULT '[]',
    inventory_at DATETIME,
    created_at DATETIME NOT NULL DEFAULT (datetime('now', 'localtime'))
);

CREATE TABLE backup_targets (
    id INTEGER PRIMARY KEY,
    connection_id INTEGER NOT NULL REFERENCES connections (id) ON DELETE CASCADE,
    "database" VARCHAR(120) NOT NULL,
    agent_id INTEGER NOT NULL REFERENCES agents (id) ON DELETE CASCADE,
    time_of_day VARCHAR(5) NOT NULL DEFAULT '12:00',
    keep_count INTEGER NOT NULL DEFAULT 7,
    enabled BOOLEAN NOT NULL DEFAULT 1,
    created_at DATETIME NOT NULL DEFAULT (datetime('now', 'localtime'))
);

CREATE TABLE jobs (
    id INTEGER PRIMARY KEY,
    kind VARCHAR(10) NOT NULL,
    status VARCHAR(10) NOT NULL DEFAULT 'queued',
    connection_id INTEGER REFERENCES connections (id) ON DELETE SET NULL,
    connection_name VARCHAR(80) NOT NULL DEFAULT '',
    "database" VARCHAR(120) NOT NULL DEFAULT '',
    target_database VARCHAR(120),
    restore_mode VARCHAR(10),
    source_label VARCHAR(255),
    "trigger" VARCHAR(20) NOT NULL DEFAULT 'manual',
    target_id INTEGER REFERENCES backup_targets (id) ON DELETE SET NULL,
    agent_id INTEGER REFERENCES agents (id) ON DELETE SET NULL,
    user_id INTEGER REFERENCES users (id),
    file_path VARCHAR(500),
    file_name VARCHAR(255),
    file_size BIGINT,
    sha256 VARCHAR(64),
    progress_bytes BIGINT NOT NULL DEFAULT 0,
    message VARCHAR(255) NOT NULL DEFAULT '',
    log TEXT NOT NULL DEFAULT '',
    created_at DATETIME NOT NULL DEFAULT (datetime('now', 'localtime')),
    started_at DATETIME,
    finished_at DATETIME,
    delivered_at DATETIME,
    delivered_to VARCHAR(500)
);
CREATE INDEX ix_jobs_target_id ON jobs (target_id);
CREATE INDEX ix_jobs_created_at ON jobs (created_at);

CREATE TABLE upload_requests (
    id INTEGER PRIMARY KEY,
    agent_id INTEGER NOT NULL REFERENCES agents (id) ON DELETE CASCADE,
    file VARCHAR(500) NOT NULL,
    job_id INTEGER NOT NULL REFERENCES jobs (id) ON DELETE CASCADE,
    status VARCHAR(10) NOT NULL DEFAULT 'pending',
    created_at DATETIME NOT NULL DEFAULT (datetime('now', 'localtime'))
);
