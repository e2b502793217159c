-- The send journal (docs/database.md), with unquoted names like every other table.

-- @ Send_Journal
CREATE TABLE IF NOT EXISTS Send_Journal (
  RowID integer NOT NULL CONSTRAINT PK_Send_Journal PRIMARY KEY,
  ID integer NULL,
  Mobile_Number varchar(50) NULL,
  Message text NULL,
  Sender varchar(50) NULL,
  Began bigint NOT NULL,
  SettleAfter bigint NOT NULL,
  Tries integer NOT NULL,
  Owner varchar(400) NOT NULL,
  LeaseUntil bigint NOT NULL,
  State integer NOT NULL,
  SmsID integer NULL
)
