-- The history page's connection list and connection filter read query_logs by connection_name.
-- Without this index both scan the whole log (about 0.6 s and 0.14 s on a million rows); with it
-- the list walks the index from one name to the next and the filter reads only matching rows.
CREATE INDEX ix_query_logs_connection_name ON query_logs (connection_name);
