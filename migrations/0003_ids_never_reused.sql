-- Ids of users, connections, agents, backup schedules and jobs are never handed out twice: with
-- a plain INTEGER PRIMARY KEY, SQLite gives a deleted newest row's id to the next insert, so an
-- editor tab, an audit row or a job could name a record that is no longer the one it meant.
-- Each table is rebuilt with AUTOINCREMENT and keeps every row and id (the runner applies
-- migrations with foreign keys off and checks them before committing, so no delete rule fires).
CREATE TABLE users_new (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    username VARCHAR(64) NOT NULL UNIQUE,
    full_name VARCHAR(120) NOT NULL DEFAULT '',
    password_hash VARCHAR(255) NOT NULL,
    is_admin BOOLEAN NOT NULL DEFAULT 0,
    is_system BOOLEAN NOT NULL DEFAULT 0,
    active BOOLEAN NOT NULL DEFAULT 1,
    created_at DATETIME NOT NULL DEFAULT (datetime('now', 'localtime')),
    last_login_at DATETIME
);
INSERT INTO users_new (id, username, full_name, password_hash, is_admin, is_system, active,
                       created_at, last_login_at)
    SELECT id, username, full_name, password_hash, is_admin, is_system, active, created_at,
           last_login_at FROM users;
DROP TABLE users;
ALTER TABLE users_new RENAME TO users;

CREATE TABLE connections_new (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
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
INSERT INTO connections_new (id, name, engine, host, port, username, password_enc, default_db,
                             environment, note, created_at)
    SELECT id, name, engine, host, port, username, password_enc, default_db, environment, note,
           created_at FROM connections;
DROP TABLE connections;
ALTER TABLE connections_new RENAME TO connections;

CREATE TABLE agents_new (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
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
INSERT INTO agents_new (id, name, pair_code, pair_expires_at, token_hash, paired_at,
                        last_seen_at, hostname, version, folder, inventory, inventory_at,
                        created_at)
    SELECT id, name, pair_code, pair_expires_at, token_hash, paired_at, last_seen_at, hostname,
           version, folder, inventory, inventory_at, created_at FROM agents;
DROP TABLE agents;
ALTER TABLE agents_new RENAME TO agents;

CREATE TABLE backup_targets_new (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    connection_id INTEGER NOT NULL REFERENCES connections (id) ON DELETE CASCADE,
    "database" VARCHAR(120) NOT NULL,
    agent_id INTEGER NOT NULL REFERENCES agents (id) ON DELETE CASCADE,
    time_of_day VARCHAR(5) NOT NULL DEFAULT '12:00',
    keep_count INTEGER NOT NULL DEFAULT 7,
    enabled BOOLEAN NOT NULL DEFAULT 1,
    created_at DATETIME NOT NULL DEFAULT (datetime('now', 'localtime'))
);
INSERT INTO backup_targets_new (id, connection_id, "database", agent_id, time_of_day,
                                keep_count, enabled, created_at)
    SELECT id, connection_id, "database", agent_id, time_of_day, keep_count, enabled, created_at
    FROM backup_targets;
DROP TABLE backup_targets;
ALTER TABLE backup_targets_new RENAME TO backup_targets;

CREATE TABLE jobs_new (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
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
INSERT INTO jobs_new (id, kind, status, connection_id, connection_name, "database",
                      target_database, restore_mode, source_label, "trigger", target_id,
                      agent_id, user_id, file_path, file_name, file_size, sha256, progress_bytes,
                      message, log, created_at, started_at, finished_at, delivered_at,
                      delivered_to)
    SELECT id, kind, status, connection_id, connection_name, "database", target_database,
           restore_mode, source_label, "trigger", target_id, agent_id, user_id, file_path,
           file_name, file_size, sha256, progress_bytes, message, log, created_at, started_at,
           finished_at, delivered_at, delivered_to FROM jobs;
DROP TABLE jobs;
ALTER TABLE jobs_new RENAME TO jobs;
CREATE INDEX ix_jobs_target_id ON jobs (target_id);
CREATE INDEX ix_jobs_created_at ON jobs (created_at);
