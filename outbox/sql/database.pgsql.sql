-- Server level, on the server's maintenance database "postgres": the existence test
-- ("exists", opened for rows), then the creation of a missing database. {{db.ident}} is
-- the name as a quoted identifier (its case, blanks and quotes kept), {{db.literal}} as a
-- string literal. UTF-8: the messages are Persian.

-- @ exists
SELECT 1 FROM pg_database WHERE datname = {{db.literal}}

-- @ create
CREATE DATABASE {{db.ident}} ENCODING 'UTF8'
